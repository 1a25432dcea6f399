/*
 * Tests for the model file reader and writer. Expected images are built by hand from little-endian
 * 32-bit integers and 64-bit doubles, then compared with what write_network produces. Hand-made or
 * damaged bytes go to read_network and network_from_bytes, and the tests check the error types,
 * messages, paths and errno values. The fixture gives each test a fresh temporary folder and
 * deletes it afterwards, so the checks on folder entries see only files that test made. Some tests
 * change process-wide state (the file size limit, SIGXFSZ handling, a SIGALRM timer) and restore
 * it before they finish.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "base/errors.hpp"
#include "network/model_file.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<unsigned char>;

// Little-endian pieces of a file, built independently of the writer.
void add_i32(Bytes& out, std::int32_t value) {
    // Casting to unsigned first makes the right shifts well defined for negative values; for
    // example -1 gives four 0xFF bytes.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
}
void add_f64(Bytes& out, double value) {
    std::uint64_t bits;
    // memcpy copies the raw IEEE bit pattern, so -0.0 and subnormals keep their exact bits.
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
}
// 13-byte header: node count, inputs, outputs, then one flag byte.
Bytes header(std::int32_t n, std::int32_t inputs, std::int32_t outputs, unsigned char flag) {
    Bytes out;
    add_i32(out, n);
    add_i32(out, inputs);
    add_i32(out, outputs);
    out.push_back(flag);
    return out;
}
// Each connection record takes 16 bytes: source, target, weight.
void add_record(Bytes& out, std::int32_t s, std::int32_t t, double w) {
    add_i32(out, s);
    add_i32(out, t);
    add_f64(out, w);
}

class ModelFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of the buffer itself, so afterwards pattern holds the name
        // of the folder it created.
        char pattern[] = "/tmp/corvane-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    // remove_all also deletes whatever files a test leaves behind.
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string path(const std::string& name) const { return folder + "/" + name; }
    Bytes read_bytes(const std::string& file) const {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void write_bytes(const std::string& file, const Bytes& bytes) const {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // directory_iterator gives no fixed order, so callers compare only against empty or
        // one-entry lists.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        return names;
    }

    std::string folder;
};

// 2 inputs, 1 output, hand-set values: the 81-byte layout.
Network small_network() {
    // Three nodes: 13 header bytes + 3 * (8 bias + 4 code) = 49 bytes, plus 2 records * 16 = 81
    // bytes.
    Network net(2, 1, false);
    net.biases = {0.5, -1.25, 3.0};
    net.activations = {3, 0, 1};
    net.set_connection(0, 2, 0.75);
    net.set_connection(1, 2, -2.5);
    return net;
}

TEST_F(ModelFile, WritesTheExactLittleEndianLayout) {
    write_network(small_network(), path("m.cv"));
    Bytes expected = header(3, 2, 1, 0);
    // All biases come first as one block, then all activation codes; the two are not interleaved
    // node by node.
    for (double b : {0.5, -1.25, 3.0}) add_f64(expected, b);
    for (std::int32_t c : {3, 0, 1}) add_i32(expected, c);
    add_record(expected, 0, 2, 0.75);
    add_record(expected, 1, 2, -2.5);
    // The size is asserted first, so a mistake in the helpers shows up as a wrong count rather
    // than a byte mismatch.
    ASSERT_EQ(expected.size(), 81u);
    EXPECT_EQ(read_bytes(path("m.cv")), expected);
}

TEST_F(ModelFile, ReadsHandWrittenBytes) {
    Bytes bytes = header(4, 1, 1, 7);  // any flag other than 0 reads as recurrent
    for (double b : {0.0, 1.5, -0.25, 2.0}) add_f64(bytes, b);
    for (std::int32_t c : {0, 2, 3, 9}) add_i32(bytes, c);
    add_record(bytes, 2, 1, 0.125);  // order does not matter, backward and self records are kept
    add_record(bytes, 0, 1, -1.0);
    add_record(bytes, 1, 1, 4.0);
    write_bytes(path("in.cv"), bytes);

    const Network net = read_network(path("in.cv"));
    EXPECT_EQ(net.node_count, 4);
    EXPECT_EQ(net.inputs, 1);
    EXPECT_EQ(net.outputs, 1);
    EXPECT_TRUE(net.recurrent);
    EXPECT_EQ(net.biases, (std::vector<double>{0.0, 1.5, -0.25, 2.0}));
    EXPECT_EQ(net.activations, (std::vector<std::int32_t>{0, 2, 3, 9}));
    EXPECT_EQ(net.connection_count(), 3);
    EXPECT_EQ(net.weight(2, 1), 0.125);
    EXPECT_EQ(net.weight(0, 1), -1.0);
    EXPECT_EQ(net.weight(1, 1), 4.0);
}

TEST_F(ModelFile, RoundTripsBitForBit) {
    for (bool recurrent : {false, true}) {
        Network net(3, 2, recurrent);
        net.reset(9);
        Random random(recurrent ? 2 : 1);
        net.randomize(random);
        // -0.0 compares equal to 0.0, so only the signbit check below shows that the sign bit
        // survived.
        net.biases[4] = -0.0;
        net.biases[5] = 1e-310;  // subnormal
        // 0.1 + 0.2 is not exactly 0.3, so the exact comparison shows the weight is stored without
        // any decimal rounding.
        net.set_connection(0, 5, 0.1 + 0.2);
        write_network(net, path("r.cv"));
        const Network back = read_network(path("r.cv"));
        EXPECT_EQ(back, net) << "recurrent " << recurrent;
        EXPECT_TRUE(std::signbit(back.biases[4]));
        // 13 header bytes, 12 bytes for each of the nine nodes, and 16 bytes per connection.
        EXPECT_EQ(static_cast<std::int64_t>(read_bytes(path("r.cv")).size()),
                  13 + 12 * 9 + 16 * net.connection_count());
        // The bytes in memory are the file's, and read back the same way.
        const std::string bytes = network_bytes(net);
        const Bytes file = read_bytes(path("r.cv"));
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), file);
        // The name argument appears only in error messages; none is expected here.
        EXPECT_EQ(network_from_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), "m"), net);
    }
}

TEST_F(ModelFile, FeedForwardDropsBackwardAndSelfConnections) {
    Network net = small_network();
    net.reset(4);
    net.set_connection(2, 2);
    net.set_connection(2, 1);
    net.set_connection(1, 2);
    write_network(net, path("f.cv"));
    const Network back = read_network(path("f.cv"));
    // Only 1 -> 2 runs forward. Because the recurrent flag is false, the self connection 2 -> 2
    // and the backward 2 -> 1 are left out of the file.
    EXPECT_EQ(back.connection_count(), 1);
    EXPECT_TRUE(back.has_connection(1, 2));

    // The dropped connections are still in the network in memory; only writing filters them.
    net.recurrent = true;  // the same bits survive in recurrent mode
    write_network(net, path("r.cv"));
    EXPECT_EQ(read_network(path("r.cv")).connection_count(), 3);
}

TEST_F(ModelFile, NetworkWithoutConnectionsIsHeaderBiasesAndCodes) {
    Network net(2, 3, false);
    write_network(net, path("e.cv"));
    // 2 inputs + 3 outputs give 5 nodes: 13 + 60 = 73 bytes and no records.
    EXPECT_EQ(read_bytes(path("e.cv")).size(), 13u + 12u * 5u);
    EXPECT_EQ(read_network(path("e.cv")), net);
}

TEST_F(ModelFile, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
    write_bytes(path("m.cv"), Bytes(5000, 0xAB));
    ::chmod(path("m.cv").c_str(), 0640);
    write_network(small_network(), path("m.cv"));
    EXPECT_EQ(read_bytes(path("m.cv")).size(), 81u);
    // Only m.cv remains, so no temporary file is left in the folder.
    EXPECT_EQ(entries(), std::vector<std::string>{"m.cv"});
    struct stat info {};
    ASSERT_EQ(::stat(path("m.cv").c_str(), &info), 0);
    // The 07777 mask keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ModelFile, SavingThroughALinkReplacesTheLinkedFile) {
    write_bytes(path("real.cv"), Bytes(3, 1));
    std::filesystem::create_symlink(path("real.cv"), path("link.cv"));
    write_network(small_network(), path("link.cv"));
    // The link is still a link, so the writer replaced its target and not the link itself.
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.cv")));
    EXPECT_EQ(read_bytes(path("real.cv")).size(), 81u);
}

// A write that fails part way (here: the process's file size limit) must leave the existing
// file exactly as it was and remove the temporary file.
TEST_F(ModelFile, FailedWriteKeepsTheOldFile) {
    const Bytes old(200, 0x5A);
    write_bytes(path("m.cv"), old);
    Network big(10, 10, false);
    big.reset(200);
    Random random(3);
    big.randomize(random);  // about 16 * 19000 bytes of records

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, going past the size limit makes the write fail with EFBIG instead of
    // killing the test process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, so the saved limit can be set back afterwards.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // If nothing is thrown, error stays 0 and the EFBIG check fails.
    int error = 0;
    try {
        write_network(big, path("m.cv"));
    } catch (const file_error& e) {
        error = e.errno_value;
        // The error names the requested path, not the temporary file.
        EXPECT_EQ(e.path, path("m.cv"));
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(read_bytes(path("m.cv")), old);
    EXPECT_EQ(entries(), std::vector<std::string>{"m.cv"});
}

TEST_F(ModelFile, OpenFailuresCarryErrnoAndPath) {
    try {
        read_network(path("missing.cv"));
        FAIL() << "no error";
    } catch (const file_error& e) {
        EXPECT_EQ(e.errno_value, ENOENT);
        EXPECT_EQ(e.path, path("missing.cv"));
    }
    try {
        // The parent folders do not exist; the error still names the path exactly as requested.
        write_network(small_network(), path("no/such/folder.cv"));
        FAIL() << "no error";
    } catch (const file_error& e) {
        EXPECT_EQ(e.errno_value, ENOENT);
        EXPECT_EQ(e.path, path("no/such/folder.cv"));
    }
    EXPECT_THROW(read_network(folder), file_error);  // a folder opens but cannot be read
}

TEST_F(ModelFile, RefusesToSaveAnUninitialisedNetwork) {
    // A default-constructed Network is refused before any file is created, even a temporary one.
    EXPECT_THROW(write_network(Network(), path("x.cv")), value_error);
    EXPECT_TRUE(entries().empty());
}

// Twelve zero bytes per node stand for a 0.0 bias and code 0, which pass the node checks.
Bytes valid_nodes(std::int32_t n) { return Bytes(12 * static_cast<std::size_t>(n), 0); }
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A header whose node count could never be held is refused before the body is read, also from
// a stream that cannot say how long it is.
TEST_F(ModelFile, ImpossibleHeaderOnAPipeIsRefusedBeforeTheBody) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Two billion nodes: 80 GB of node data, beyond the memory of the machines this runs on.
    const Bytes start = concat(header(2000000000, 2, 1, 0), Bytes(4000, 0));
    // 4013 bytes are small enough for the pipe's buffer, so this write does not block even though
    // nothing reads yet.
    ASSERT_EQ(::write(fds[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    ::close(fds[1]);
    // Through /dev/fd the reader gets a pipe whose length it cannot learn, so the refusal has to
    // come from the header alone.
    const std::string stream = "/dev/fd/" + std::to_string(fds[0]);
    try {
        read_network(stream);
        FAIL() << "no error";
    } catch (const memory_error& e) {
        // 2,000,000,000 nodes at 12 bytes each need 24,000,000,000 bytes; only the start of the
        // message is compared.
        const std::string expected = "The model file '" + stream + "' has 2000000000 nodes, whose data need ";
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
    ::close(fds[0]);
}

// A signal that interrupts a waiting open, read or write is handed to the caller, which may
// give up by throwing. SIGALRM, caught without SA_RESTART, comes every 10 ms.
TEST_F(ModelFile, InterruptedWaitsAskTheCaller) {
    struct sigaction quiet {};
    // The captureless lambda converts to a plain function pointer. sa_flags stays zero, so there
    // is no SA_RESTART and a blocked call returns EINTR.
    quiet.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, &previous), 0);
    // The first alarm comes after 10 ms and then every 10 ms.
    itimerval every{{0, 10000}, {0, 10000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
    struct GiveUp {};
    int calls = 0;
    // Called once per interrupted wait. Throwing on the third call shows the code retried after
    // the first two.
    const InterruptedCall give_up_at_three = [&calls] {
        if (++calls == 3) throw GiveUp{};
    };
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // Nobody writes: the open waits.
    EXPECT_THROW(read_network(path("fifo"), give_up_at_three), GiveUp);
    EXPECT_EQ(calls, 3);
    // The reader never reads: the write waits once the pipe is full.
    const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    Network big(10, 10, false);
    big.reset(200);
    Random random(3);
    big.randomize(random);  // about 300 kB of records
    calls = 0;
    EXPECT_THROW(write_network(big, path("fifo"), give_up_at_three), GiveUp);
    EXPECT_EQ(calls, 3);
    ::close(reader);
    // A zeroed itimerval turns the timer off.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
}

struct BadFile {
    const char* name;
    Bytes bytes;
    const char* message;  // what follows "The model file '<path>' "
};

Bytes with_record(Bytes a, std::int32_t s, std::int32_t t) {
    add_record(a, s, t, 1.0);
    return a;
}

// Combines the fixture's temporary folder with one parameter per damaged file.
class BadFiles : public ModelFile, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFiles, RaiseValueErrorSayingWhatIsWrong) {
    const BadFile& bad = GetParam();
    write_bytes(path("bad.cv"), bad.bytes);
    try {
        read_network(path("bad.cv"));
        FAIL() << "no error";
    } catch (const value_error& e) {
        // Reading the file and reading from memory must give the same message, apart from the
        // name.
        EXPECT_EQ(std::string(e.what()), "The model file '" + path("bad.cv") + "' " + bad.message);
    }
    try {
        network_from_bytes(bad.bytes.data(), bad.bytes.size(), "<memory>");
        FAIL() << "no error from memory";
    } catch (const value_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("The model file '<memory>' ") + bad.message);
    }
}

// A valid three-node start (49 bytes) that the record cases extend.
const Bytes ok3 = concat(header(3, 2, 1, 0), valid_nodes(3));

// Worked numbers: huge_node_count needs 13 + 12 * 2,000,000,000 = 24,000,000,013 bytes.
// cut_in_codes has 13 + 35 = 48 of the 49 bytes. Records count from 0, so target_too_large fails
// on the second record.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFiles,
    ::testing::Values(
        BadFile{"empty", {}, "ends inside its header (13 bytes needed, 0 found)."},
        BadFile{"short_header", Bytes(12, 0), "ends inside its header (13 bytes needed, 12 found)."},
        BadFile{"no_inputs", concat(header(3, 0, 1, 0), valid_nodes(3)),
                "has 0 inputs; a model needs at least one."},
        BadFile{"negative_outputs", header(3, 2, -1, 0), "has -1 outputs; a model needs at least one."},
        BadFile{"negative_nodes", header(-5, 2, 1, 0), "has -5 nodes, fewer than its 2 inputs plus 1 outputs."},
        BadFile{"too_few_nodes", header(2, 2, 1, 0), "has 2 nodes, fewer than its 2 inputs plus 1 outputs."},
        BadFile{"huge_node_count", header(2000000000, 2, 1, 0),
                "ends inside its biases and activation codes (24000000013 bytes needed for 2000000000 nodes, "
                "13 found)."},
        BadFile{"cut_in_codes", concat(header(3, 2, 1, 0), Bytes(35, 0)),
                "ends inside its biases and activation codes (49 bytes needed for 3 nodes, 48 found)."},
        BadFile{"cut_in_record", concat(with_record(ok3, 0, 2), Bytes(15, 0)),
                "ends inside connection record 1 (16 bytes needed, 15 found)."},
        BadFile{"target_too_large", with_record(with_record(ok3, 0, 2), 1, 3),
                "has connection record 1 from node 1 to node 3, outside the nodes 0 .. 2."},
        BadFile{"negative_source", with_record(ok3, -1, 2),
                "has connection record 0 from node -1 to node 2, outside the nodes 0 .. 2."}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
