// Weight search by covariance matrix adaptation: the structure of one network stays fixed and
// its biases and weights are sampled from a multivariate normal distribution whose mean, step
// size and covariance follow the candidates that scored best. On tasks where many weights must
// be tuned together (control tasks with a hidden layer), this finds good weights in far fewer
// evaluations than random perturbation followed by tournaments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "network/network.hpp"
#include "variation/population.hpp"

namespace corvane {

// The searched values of a network, in a fixed order: the bias of every non-input node in node
// order, then the weight of every existing connection, source by source and target by target.
std::vector<double> network_parameters(const Network& network);
// Writes values in network_parameters' order into a network of the same structure.
void set_network_parameters(Network& network, std::span<const double> values);

// The eigen decomposition of a symmetric n x n matrix given row by row: on return `matrix` holds
// the eigenvectors as columns and `values` the eigenvalues in ascending order (Householder
// reduction to tridiagonal form, then the implicit QL method). False when the iteration did not
// converge (the matrix then holds no usable result).
bool symmetric_eigen(std::vector<double>& matrix, std::vector<double>& values, std::size_t n);

class CmaSearch {
public:
    // The search around `start`'s values with `candidates` samples per generation and a first
    // step size of `step_size` (the standard deviation of every value at the start). With
    // `growth` above 0 the structure grows: after `growth` generations in which the best loss
    // seen did not fall, a hidden node is added (see grow).
    // `active` (0 to 1) scales the active covariance update, in which the worse half of the
    // candidates shrinks the covariance along their steps; 0 leaves it out.
    CmaSearch(const Network& start, std::size_t candidates, double step_size, std::int32_t growth = 0,
              double active = 0.0);

    // Generation `generation`'s candidates: the start structure with values drawn from the
    // current distribution; candidate k draws from stream(run_seed, search, generation, k).
    Population ask(std::uint64_t run_seed, std::uint64_t generation, const ParallelFor& each) const;

    // Moves the distribution toward the candidates with the lowest first loss (NaN ranks last;
    // ties keep candidate order). The values are read back from the candidates, so a candidate
    // changed after ask (say, by gradient steps) counts where it ended.
    void tell(const Population& candidates, const std::vector<LossList>& losses);

    // Adds a hidden node of `activation` right before the outputs, fed by every input and hidden
    // node and feeding every output, all its values 0: the networks around the mean compute what
    // they computed. The search keeps what it learned of the old values (mean, covariance,
    // paths) and explores the new ones with the first step size.
    void grow(std::int32_t activation);

    std::size_t dimension() const { return n_; }
    const Network& structure() const { return shape_; }
    double step_size() const { return sigma_; }
    const std::vector<double>& mean() const { return mean_; }

private:
    void decompose();
    std::vector<double> whiten(const std::vector<double>& step) const;  // C^(-1/2) step

    Network shape_;
    std::size_t n_, lambda_, mu_;
    std::vector<double> weights_;  // recombination weights of the mu best, summing to 1
    std::vector<double> negative_raw_, negative_;  // of the others, before and after scaling
    double mueff_negative_ = 0.0;
    double mueff_, cc_, cs_, c1_, cmu_, damps_, chi_n_;
    std::vector<double> mean_, pc_, ps_;
    std::vector<double> C_;  // covariance, n x n row by row
    std::vector<double> B_;  // its eigenvectors as columns
    std::vector<double> D_;  // square roots of its eigenvalues
    double sigma_;
    std::uint64_t generations_ = 0, decomposed_at_ = 0;
    std::uint64_t decompose_every_ = 1;
    void set_rates();

    double first_step_;
    std::int32_t growth_;
    double active_;
    double best_seen_;
    std::int32_t stalled_ = 0;
};

}  // namespace corvane
