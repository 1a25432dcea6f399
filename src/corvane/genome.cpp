// The Genome type: a predict-only model. Function evolution hands candidates to Python as
// genomes, each holding its own copy of a network.
#include <new>

#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {
namespace {

PyObject* Genome_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        PyObject* self = check(type->tp_alloc(type, 0));
        new (&as_genome(self)->predictor) Predictor();  // the empty network
        return self;
    });
}

void Genome_dealloc(PyObject* self) {
    as_genome(self)->predictor.~Predictor();
    Py_TYPE(self)->tp_free(self);
}

const Signature& Genome_init_signature() {
    static const Signature signature("Genome", Callable::constructor,
                                     {{"inputs", "i"}, {"outputs", "i"}, {"recurrent", "p", "False"}}, 0,
                                     "A lightweight Corvane model that can only be used for predictions.");
    return signature;
}

// A genome made from Python holds no network: only the counts and the mode, so it cannot
// predict. make_genome gives the genomes of function evolution their networks without it.
int Genome_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded(-1, [&] {
        int inputs, outputs, recurrent;
        if (!Genome_init_signature().parse(args, kwargs, &inputs, &outputs, &recurrent)) return -1;
        // Zero counts are a genome of nothing; negative ones would index before its node tables.
        if (inputs < 0 || outputs < 0)
            raise(PyExc_ValueError, "A genome cannot have a negative number of inputs or outputs.");
        Network counts;
        counts.inputs = inputs;
        counts.outputs = outputs;
        counts.recurrent = recurrent != 0;
        as_genome(self)->predictor.assign(std::move(counts));
        return 0;
    });
}

const Signature& Genome_clear_signature() {
    static const Signature signature(
        "clear", Callable::method, {}, 0,
        "Clears the recurrent state of the genome, preparing it for a new sequence of inputs.");
    return signature;
}

PyGetSetDef Genome_getset[] = {
    {"inputs", get_inputs, nullptr, "The number of inputs of the model.", nullptr},
    {"outputs", get_outputs, nullptr, "The number of outputs of the model.", nullptr},
    {"recurrent", get_recurrent, nullptr, "If the model is recurrent or not.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject GenomeType = [] {
    PyTypeObject type = empty_type_object();
    type.tp_name = "corvane.Genome";
    type.tp_basicsize = sizeof(GenomeObject);
    type.tp_itemsize = 0;
    type.tp_dealloc = Genome_dealloc;
    type.tp_repr = Genome_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = Genome_init_signature().doc();
    type.tp_methods = method_tables().genome.data();
    type.tp_getset = Genome_getset;
    type.tp_init = Genome_init;
    type.tp_new = Genome_new;
    return type;
}();

void add_genome_methods(MethodTables& tables) {
    tables.genome.push_back(method_entry(clear_state, Genome_clear_signature()));
}

PyObject* make_genome(const Network& network) { return make_genome(Network(network)); }

PyObject* make_genome(Network&& network) {
    // Made by the type's __new__ alone: __init__ would only give it counts that the network
    // replaces, and function evolution makes two genomes per member and epoch. The predictor
    // is complete (compiled) before the object exists, so a failure leaves no half genome.
    Predictor predictor(std::move(network));
    PyRef genome(check(Genome_new(&GenomeType, nullptr, nullptr)));
    as_genome(genome.get())->predictor = std::move(predictor);
    return genome.release();
}

}  // namespace corvane
