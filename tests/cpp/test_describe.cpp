/*
 * Checks the network description functions on one hand-built six-node network. node_depths should
 * rank nodes by their longest forward path, dot_text should render a Graphviz digraph with one
 * rank group per depth, labelled and coloured nodes and weight-styled edges, and summary_text
 * should print a node table with in-degrees and totals. chain builds the same network with or
 * without its two recurrent connections, so each test can compare the two modes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/describe.hpp"

using namespace corvane;

namespace {

// Inputs 0, 1; hidden 2, 3, 4; output 5. 0 -> 2 -> 3 -> 5, 1 -> 4 -> 5, 0 -> 5, and in recurrent
// mode 3 -> 2 (backwards) and 4 -> 4 (self).
Network chain(bool recurrent) {
    Network network(2, 1, recurrent);
    // reset(6) grows the two-input, one-output network to six nodes, which makes nodes 2 to 4
    // hidden and node 5 the output.
    network.reset(6);
    const struct { std::int32_t s, t; double w; } links[] = {
        {0, 2, 1.5}, {2, 3, -0.75}, {3, 5, 3.0}, {1, 4, 0.25}, {4, 5, -3.0}, {0, 5, 0.0}};
    for (const auto& link : links) {
        network.set_connection(link.s, link.t, link.w);
    }
    if (recurrent) {
        network.set_connection(3, 2, 2.0);
        network.set_connection(4, 4, -1.0);
    }
    // Per the tests below, inputs show as "in", code 1 shows as tanh, 2 as relu, 3 as linear, and
    // 7 has no name and shows as "unknown".
    network.activations = {0, 0, 1, 2, 3, 7};
    return network;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Describe, DepthsRankNodesByTheirLongestForwardPath) {
    // Recurrent connections do not deepen a node; outputs share the last rank.
    for (bool recurrent : {false, true}) {
        // Node 5's depth is 1 plus the largest depth of its sources: 2 through node 3, 1 through
        // node 4, 0 through node 0, so 3. The backward link 3 -> 2 leaves node 2 at 1.
        EXPECT_EQ(node_depths(chain(recurrent)), (std::vector<std::int32_t>{0, 0, 1, 2, 1, 3})) << recurrent;
    }
    Network unfed(1, 2, false);
    unfed.reset(4);  // a hidden node that nothing feeds still stands between inputs and outputs
    // Hidden node 1 has no connections yet gets depth 1, and both outputs share depth 2 after it.
    EXPECT_EQ(node_depths(unfed), (std::vector<std::int32_t>{0, 1, 2, 2}));
    EXPECT_EQ(node_depths(Network(2, 1, false)), (std::vector<std::int32_t>{0, 0, 1}));
}

TEST(Describe, DotHasRanksLabelsAndWeightStyles) {
    const std::string dot = dot_text(chain(true));
    // rfind(text, 0) == 0 is a prefix test: the digraph header must open the text.
    EXPECT_TRUE(dot.rfind("digraph corvane {\n  rankdir=LR;\n", 0) == 0);
    EXPECT_TRUE(contains(dot, "  { rank=same; n0; n1; }\n  { rank=same; n2; n4; }\n  { rank=same; n3; }\n"
                              "  { rank=same; n5; }\n"));
    EXPECT_TRUE(contains(dot, "  n0 [label=\"0\\nin\", fillcolor=\"#d9d9d9\"];\n"));
    EXPECT_TRUE(contains(dot, "  n3 [label=\"3\\nrelu\", fillcolor=\"#ffffff\"];\n"));
    EXPECT_TRUE(contains(dot, "  n5 [label=\"5\\nunknown\", fillcolor=\"#fdd49e\"];\n"));
    // width 0.5 + 3 |w| / largest |w|; blue for positive, red for negative; recurrent ones dashed
    EXPECT_TRUE(contains(dot, "  n3 -> n5 [color=\"#1f77b4\", penwidth=3.50, tooltip=\"3\"];\n"));
    EXPECT_TRUE(contains(dot, "  n4 -> n5 [color=\"#d62728\", penwidth=3.50, tooltip=\"-3\"];\n"));
    EXPECT_TRUE(contains(dot, "  n0 -> n5 [color=\"#1f77b4\", penwidth=0.50, tooltip=\"0\"];\n"));
    EXPECT_TRUE(contains(dot, "  n3 -> n2 [color=\"#1f77b4\", penwidth=2.50, tooltip=\"2\", style=dashed, "
                              "constraint=false];\n"));
    EXPECT_TRUE(contains(dot, "  n4 -> n4 [color=\"#d62728\", penwidth=1.50, tooltip=\"-1\", style=dashed, "
                              "constraint=false];\n"));
    EXPECT_FALSE(contains(dot_text(chain(false)), "dashed"));
    EXPECT_TRUE(contains(dot, "\n}\n"));
}

TEST(Describe, SummaryListsEveryNodeWithItsInDegreeAndTotals) {
    const std::string text = summary_text(chain(true), "Model: test");
    EXPECT_TRUE(text.rfind("Model: test\n", 0) == 0);
    EXPECT_TRUE(contains(text, " Node  Role    Activation            Bias  In-degree\n"));
    EXPECT_TRUE(contains(text, " 2     hidden  tanh              0.000000          2\n"));
    EXPECT_TRUE(contains(text, " 4     hidden  linear            0.000000          2\n"));
    EXPECT_TRUE(contains(text, " 5     output  unknown           0.000000          3\n"));
    // In-degree counts recurrent and zero-weight connections alike: node 5 has 3->5, 4->5 and the
    // zero-weight 0->5, and node 2 has 0->2 and the recurrent 3->2.
    EXPECT_TRUE(contains(text, "Nodes: 6 (2 input, 3 hidden, 1 output)\nConnections: 8 (2 recurrent)\n"));
    // With no recurrent connections, the totals line has no recurrent count in parentheses.
    EXPECT_TRUE(contains(summary_text(chain(false), ""), "Connections: 6\n"));
}
