#include "network/model_file.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "base/errors.hpp"
#include "network/encoding.hpp"

namespace corvane {

using namespace encoding;

void invalid_file(const std::string& path, const std::string& reason) {
    throw value_error("The model file '" + path + "' " + reason + ".");
}

void check_savable(const Network& net) {
    if (!counts_fit(net.inputs, net.outputs, net.node_count))
        throw value_error("A network of " + std::to_string(net.node_count) + " nodes with " +
                          std::to_string(net.inputs) + " inputs and " + std::to_string(net.outputs) +
                          " outputs cannot be saved.");
}

void check_counts(const std::string& path, std::int32_t n, std::int32_t inputs, std::int32_t outputs) {
    if (counts_fit(inputs, outputs, n)) return;
    // The message names the first count that is wrong.
    if (inputs < 1) invalid_file(path, "has " + std::to_string(inputs) + " inputs; a model needs at least one");
    if (outputs < 1) invalid_file(path, "has " + std::to_string(outputs) + " outputs; a model needs at least one");
    invalid_file(path, "has " + std::to_string(n) + " nodes, fewer than its " + std::to_string(inputs) +
                           " inputs plus " + std::to_string(outputs) + " outputs");
}

// Refuses, before anything of the body is read, a node count whose node data (in the network,
// with the buffer for the biases and codes) would not fit the memory that is available: such a
// header must not make load buffer a stream or fill memory until the system steps in. The
// connections need no such check: each one is read from the file before it is stored.
void check_memory_for(const std::string& path, std::int32_t n) {
    const double need = network_memory(n, 0) + static_cast<double>(file_node_size) * n;
    // Reading the system's figure costs a file read, more than reading a small network (which
    // unpickling does for every genome): node data below this size are not worth asking about.
    constexpr double small_nodes = 16.0 * 1024.0 * 1024.0;
    if (need <= small_nodes) return;
    const double available = available_memory();
    if (need <= available) return;
    constexpr double mebibyte = 1024.0 * 1024.0;
    throw memory_error("The model file '" + path + "' has " + std::to_string(n) + " nodes, whose data need " +
                       std::to_string(static_cast<long long>(std::ceil(need / mebibyte))) + " MiB; " +
                       std::to_string(static_cast<long long>(available / mebibyte)) + " MiB of memory are available.");
}

namespace {

// ---- Writing.

// Encodes the whole content, handing it to `flush` in chunks of about a megabyte.
void encode_content(const Network& net, const ChunkSink& flush) {
    constexpr std::size_t chunk = 1 << 20;
    std::string buffer;
    buffer.reserve(chunk + file_record_size);
    put_i32(buffer, net.node_count);
    put_i32(buffer, net.inputs);
    put_i32(buffer, net.outputs);
    buffer.push_back(net.recurrent ? 1 : 0);
    for (std::int32_t i = 0; i < net.node_count; ++i) put_f64(buffer, net.biases[i]);
    for (std::int32_t i = 0; i < net.node_count; ++i) put_i32(buffer, net.activations[i]);
    // Feed-forward files hold only forward connections; the pass ignores the others anyway.
    for (std::size_t c = 0; c < net.keys.size(); ++c) {
        const std::int32_t s = net.source(c), t = net.target(c);
        if (!net.kept(s, t)) continue;
        put_i32(buffer, s);
        put_i32(buffer, t);
        put_f64(buffer, net.weights[c]);
        if (buffer.size() >= chunk) {
            flush(buffer);
            buffer.clear();
        }
    }
    flush(buffer);
}

// ---- Reading.

[[noreturn]] void too_short_for_nodes(const std::string& path, std::int32_t n, std::int64_t found) {
    invalid_file(path, "ends inside its biases and activation codes (" +
                           std::to_string(file_header_size + file_node_size * n) + " bytes needed for " +
                           std::to_string(n) + " nodes, " + std::to_string(found) + " found)");
}

void read_records(ByteSource& file, const std::string& path, std::int32_t n, std::vector<std::uint64_t>& keys,
                  std::vector<double>& weights) {
    unsigned char record[file_record_size];
    for (std::int64_t index = 0;; ++index) {
        const std::size_t got = file.read(record, sizeof record);
        if (got == 0) return;
        if (got < sizeof record)
            invalid_file(path, "ends inside connection record " + std::to_string(index) + " (16 bytes needed, " +
                                   std::to_string(got) + " found)");
        const std::int32_t s = get_i32(record);
        const std::int32_t t = get_i32(record + 4);
        if (s < 0 || s >= n || t < 0 || t >= n)
            invalid_file(path, "has connection record " + std::to_string(index) + " from node " + std::to_string(s) +
                                   " to node " + std::to_string(t) + ", outside the nodes 0 .. " +
                                   std::to_string(n - 1));
        keys.push_back(Network::key(s, t));
        weights.push_back(get_f64(record + 8));
    }
}

// The records as the network's sorted list: a pair given twice keeps the weight of its last
// record. Files this library writes are in order already and pass through untouched.
void store_records(Network& net, std::vector<std::uint64_t>& keys, std::vector<double>& weights) {
    if (!std::is_sorted(keys.begin(), keys.end())) {
        std::vector<std::size_t> order(keys.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        std::vector<std::uint64_t> sorted_keys;
        std::vector<double> sorted_weights;
        sorted_keys.reserve(keys.size());
        sorted_weights.reserve(keys.size());
        for (std::size_t i : order) {
            sorted_keys.push_back(keys[i]);
            sorted_weights.push_back(weights[i]);
        }
        keys = std::move(sorted_keys);
        weights = std::move(sorted_weights);
    }
    std::size_t kept = 0;
    for (std::size_t c = 0; c < keys.size(); ++c) {
        if (kept > 0 && keys[kept - 1] == keys[c]) --kept;  // a later record of the same pair wins
        keys[kept] = keys[c];
        weights[kept] = weights[c];
        ++kept;
    }
    keys.resize(kept);
    weights.resize(kept);
    net.keys = std::move(keys);
    net.weights = std::move(weights);
}

// The reader of both files and bytes; `path` names the source in the messages.
Network read_content(ByteSource& file, const std::string& path) {
    unsigned char header[file_header_size];
    const std::size_t got = file.read(header, sizeof header);
    if (got < sizeof header)
        invalid_file(path, "ends inside its header (13 bytes needed, " + std::to_string(got) + " found)");
    const std::int32_t n = get_i32(header);
    const std::int32_t inputs = get_i32(header + 4);
    const std::int32_t outputs = get_i32(header + 8);
    const bool recurrent = header[12] != 0;
    check_counts(path, n, inputs, outputs);

    // The node count must fit the file, and the memory, before any of the body is read.
    const std::int64_t body = file_node_size * n;
    if (const auto size = file.size(); size && *size < file_header_size + body) too_short_for_nodes(path, n, *size);
    check_memory_for(path, n);
    const std::vector<unsigned char> nodes = file.read_up_to(static_cast<std::size_t>(body));
    if (static_cast<std::int64_t>(nodes.size()) < body)
        too_short_for_nodes(path, n, file_header_size + static_cast<std::int64_t>(nodes.size()));

    Network net(inputs, outputs, recurrent);
    net.reset(n);
    for (std::int32_t i = 0; i < n; ++i) net.biases[i] = get_f64(nodes.data() + 8 * i);
    for (std::int32_t i = 0; i < n; ++i) net.activations[i] = get_i32(nodes.data() + 8 * std::size_t(n) + 4 * i);
    std::vector<std::uint64_t> keys;
    std::vector<double> weights;
    if (const auto size = file.size(); size && *size > file_header_size + body) {
        // At most a few hundred megabytes up front; a longer list grows as it is read.
        const auto records = static_cast<std::size_t>(
            std::min<std::int64_t>((*size - file_header_size - body) / file_record_size, std::int64_t{1} << 24));
        keys.reserve(records);
        weights.reserve(records);
    }
    read_records(file, path, n, keys, weights);
    store_records(net, keys, weights);
    return net;
}

}  // namespace

void write_network(const Network& net, const std::string& path, const InterruptedCall& interrupted) {
    check_savable(net);
    write_file(path, [&](const ChunkSink& sink) { encode_content(net, sink); }, interrupted);
}

Network read_network(const std::string& path, const InterruptedCall& interrupted) {
    InputFile file(path, interrupted);
    return read_content(file, path);
}

std::string network_bytes(const Network& network) {
    check_savable(network);
    std::string bytes;
    encode_content(network, [&](const std::string& data) { bytes += data; });
    return bytes;
}

Network network_from_bytes(const unsigned char* data, std::size_t size, const std::string& name) {
    InputBytes bytes(data, size);
    return read_content(bytes, name);
}

}  // namespace corvane
