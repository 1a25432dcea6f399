// Kept for keras.cpp, which includes it under its old name until that code moves to Python.
#pragma once
#include "corvane/registry.hpp"
