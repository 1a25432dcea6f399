#include "variation/weight_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/errors.hpp"
#include "random/random.hpp"

namespace corvane {

std::vector<double> network_parameters(const Network& network) {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(std::max(network.node_count - network.inputs, 0)) + network.weights.size());
    for (std::int32_t i = network.inputs; i < network.node_count; ++i) values.push_back(network.biases[i]);
    values.insert(values.end(), network.weights.begin(), network.weights.end());
    return values;
}

void set_network_parameters(Network& network, std::span<const double> values) {
    // Counted before anything is written: a wrong count leaves the network as it was.
    const std::int64_t needed = static_cast<std::int64_t>(network.node_count - network.inputs) + network.connection_count();
    if (static_cast<std::int64_t>(values.size()) != needed)
        throw precondition_error("set_network_parameters needs one value per bias and weight");
    std::size_t k = 0;
    for (std::int32_t i = network.inputs; i < network.node_count; ++i) network.biases[i] = values[k++];
    for (double& w : network.weights) w = values[k++];
}

namespace {

// Householder reduction of the symmetric matrix in V to tridiagonal form: d the diagonal, e the
// subdiagonal (e[0] unused), V the orthogonal transformation, transposed. The algorithm's inner
// loops run down columns; the matrix is read and written through its transpose (which a
// symmetric matrix equals) so that they run along rows, which for large matrices is several
// times faster.
void tridiagonalize(std::vector<double>& V, std::vector<double>& d, std::vector<double>& e, std::size_t n) {
    auto v = [&](std::size_t i, std::size_t j) -> double& { return V[j * n + i]; };
    for (std::size_t j = 0; j < n; ++j) d[j] = v(n - 1, j);
    for (std::size_t i = n - 1; i > 0; --i) {
        double scale = 0.0, h = 0.0;
        for (std::size_t k = 0; k < i; ++k) scale += std::abs(d[k]);
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (std::size_t j = 0; j < i; ++j) {
                d[j] = v(i - 1, j);
                v(i, j) = 0.0;
                v(j, i) = 0.0;
            }
        } else {
            for (std::size_t k = 0; k < i; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            if (f > 0) g = -g;
            e[i] = scale * g;
            h -= f * g;
            d[i - 1] = f - g;
            for (std::size_t j = 0; j < i; ++j) e[j] = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                v(j, i) = f;
                g = e[j] + v(j, j) * f;
                for (std::size_t k = j + 1; k + 1 <= i; ++k) {
                    g += v(k, j) * d[k];
                    e[k] += v(k, j) * f;
                }
                e[j] = g;
            }
            f = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                e[j] /= h;
                f += e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (std::size_t j = 0; j < i; ++j) e[j] -= hh * d[j];
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                for (std::size_t k = j; k + 1 <= i; ++k) v(k, j) -= (f * e[k] + g * d[k]);
                d[j] = v(i - 1, j);
                v(i, j) = 0.0;
            }
        }
        d[i] = h;
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        v(n - 1, i) = v(i, i);
        v(i, i) = 1.0;
        const double h = d[i + 1];
        if (h != 0.0) {
            for (std::size_t k = 0; k <= i; ++k) d[k] = v(k, i + 1) / h;
            for (std::size_t j = 0; j <= i; ++j) {
                double g = 0.0;
                for (std::size_t k = 0; k <= i; ++k) g += v(k, i + 1) * v(k, j);
                for (std::size_t k = 0; k <= i; ++k) v(k, j) -= g * d[k];
            }
        }
        for (std::size_t k = 0; k <= i; ++k) v(k, i + 1) = 0.0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = v(n - 1, j);
        v(n - 1, j) = 0.0;
    }
    v(n - 1, n - 1) = 1.0;
    e[0] = 0.0;
}

// The implicit QL method on the tridiagonal matrix (d, e), accumulating into W, which holds the
// transformation of tridiagonalize transposed (row r is eigenvector r at the end, so the inner
// loops run along rows).
bool tridiagonal_ql(std::vector<double>& W, std::vector<double>& d, std::vector<double>& e, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, tst1 = 0.0;
    const double eps = std::ldexp(1.0, -52);
    for (std::size_t l = 0; l < n; ++l) {
        tst1 = std::max(tst1, std::abs(d[l]) + std::abs(e[l]));
        std::size_t m = l;
        while (m < n - 1 && std::abs(e[m]) > eps * tst1) ++m;
        if (m > l) {
            int iterations = 0;
            do {
                if (++iterations > 100) return false;
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = std::hypot(p, 1.0);
                if (p < 0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (std::size_t i = l + 2; i < n; ++i) d[i] -= h;
                f += h;
                p = d[m];
                double c = 1.0, c2 = 1.0, c3 = 1.0, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                for (std::size_t i = m; i-- > l;) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = std::hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    double* upper = &W[(i + 1) * n];
                    double* lower = &W[i * n];
                    for (std::size_t k = 0; k < n; ++k) {
                        const double hk = upper[k];
                        upper[k] = s * lower[k] + c * hk;
                        lower[k] = c * lower[k] - s * hk;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
            } while (std::abs(e[l]) > eps * tst1 && std::isfinite(e[l]));
            if (!std::isfinite(e[l])) return false;
        }
        d[l] += f;
        e[l] = 0.0;
    }
    return true;
}

}  // namespace

bool symmetric_eigen(std::vector<double>& matrix, std::vector<double>& values, std::size_t n) {
    values.assign(n, 0.0);
    if (n == 0) return true;
    std::vector<double> e(n, 0.0);
    tridiagonalize(matrix, values, e, n);
    if (!tridiagonal_ql(matrix, values, e, n)) return false;
    // Ascending eigenvalues; row r of the matrix now is the eigenvector of values[r].
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> sorted(n * n), sorted_values(n);
    for (std::size_t c = 0; c < n; ++c) {
        sorted_values[c] = values[order[c]];
        for (std::size_t k = 0; k < n; ++k) sorted[k * n + c] = matrix[order[c] * n + k];
    }
    matrix = std::move(sorted);
    values = std::move(sorted_values);
    for (double value : values)
        if (!std::isfinite(value)) return false;
    return true;
}

CmaSearch::CmaSearch(const Network& start, std::size_t candidates, double step_size, std::int32_t growth,
                     double active)
    : shape_(start), n_(0), lambda_(std::max<std::size_t>(candidates, 2)), sigma_(step_size), first_step_(step_size),
      growth_(growth), active_(active), best_seen_(std::numeric_limits<double>::infinity()) {
    mean_ = network_parameters(start);
    n_ = mean_.size();
    mu_ = lambda_ / 2;
    weights_.resize(mu_);
    for (std::size_t i = 0; i < mu_; ++i)
        weights_[i] = std::log((static_cast<double>(lambda_) + 1.0) / 2.0) - std::log(static_cast<double>(i + 1));
    const double sum = std::accumulate(weights_.begin(), weights_.end(), 0.0);
    double squares = 0.0;
    for (double& w : weights_) {
        w /= sum;
        squares += w * w;
    }
    mueff_ = 1.0 / squares;
    // With `active` above 0 the worse half gets negative weights (active covariance adaptation):
    // the covariance then also shrinks along directions that failed. Their scale follows from
    // the rates (set_rates), which change as the structure grows.
    double negative_sum = 0.0, negative_squares = 0.0;
    for (std::size_t i = mu_; i < lambda_; ++i) {
        const double w =
            std::log((static_cast<double>(lambda_) + 1.0) / 2.0) - std::log(static_cast<double>(i + 1));
        negative_raw_.push_back(std::min(w, 0.0));
        negative_sum += std::min(w, 0.0);
        negative_squares += w * w;
    }
    mueff_negative_ = negative_squares > 0.0 ? negative_sum * negative_sum / negative_squares : 0.0;
    set_rates();
    pc_.assign(n_, 0.0);
    ps_.assign(n_, 0.0);
    C_.assign(n_ * n_, 0.0);
    B_.assign(n_ * n_, 0.0);
    D_.assign(n_, 1.0);
    for (std::size_t i = 0; i < n_; ++i) C_[i * n_ + i] = B_[i * n_ + i] = 1.0;
}

void CmaSearch::set_rates() {
    const double n = static_cast<double>(std::max<std::size_t>(n_, 1));
    cc_ = (4.0 + mueff_ / n) / (n + 4.0 + 2.0 * mueff_ / n);
    cs_ = (mueff_ + 2.0) / (n + mueff_ + 5.0);
    c1_ = 2.0 / ((n + 1.3) * (n + 1.3) + mueff_);
    cmu_ = std::min(1.0 - c1_, 2.0 * (mueff_ - 2.0 + 1.0 / mueff_) / ((n + 2.0) * (n + 2.0) + mueff_));
    damps_ = 1.0 + 2.0 * std::max(0.0, std::sqrt((mueff_ - 1.0) / (n + 1.0)) - 1.0) + cs_;
    double negative_total = 0.0;
    for (double w : negative_raw_) negative_total -= w;
    const double bound = std::min({1.0 + c1_ / cmu_, 1.0 + 2.0 * mueff_negative_ / (mueff_ + 2.0),
                                   (1.0 - c1_ - cmu_) / (n * cmu_)});
    negative_.clear();
    for (double w : negative_raw_)
        negative_.push_back(negative_total > 0.0 && active_ > 0.0 ? active_ * bound * w / negative_total : 0.0);
    chi_n_ = std::sqrt(n) * (1.0 - 1.0 / (4.0 * n) + 1.0 / (21.0 * n * n));
    // The covariance changes slowly: decomposing it every generation would cost O(n^3) for
    // little; this interval keeps its cost a small share of the update's.
    decompose_every_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(1.0 / ((c1_ + cmu_) * n * 10.0)));
}

void CmaSearch::grow(std::int32_t activation) {
    // Tag every old value with its index, build the grown network, and read where each went.
    Network grown = shape_;
    std::vector<double> tags(n_);
    std::iota(tags.begin(), tags.end(), 0.0);
    set_network_parameters(grown, tags);
    const std::int32_t g = grown.node_count - grown.outputs;
    grown.insert_node(g, -1.0, activation);
    for (std::int32_t s = 0; s < g; ++s) grown.set_connection(s, g, -1.0);
    for (std::int32_t t = g + 1; t < grown.node_count; ++t) grown.set_connection(g, t, -1.0);
    const std::vector<double> layout = network_parameters(grown);
    const std::size_t m = layout.size();
    std::vector<double> mean(m, 0.0), pc(m, 0.0), ps(m, 0.0), C(m * m, 0.0), B(m * m, 0.0), D(m, 0.0);
    const double fresh = first_step_ / sigma_;  // the new values' deviation, in units of sigma
    for (std::size_t i = 0; i < m; ++i) {
        if (layout[i] < 0) {
            C[i * m + i] = fresh * fresh;
            B[i * m + i] = 1.0;
            D[i] = fresh;
            continue;
        }
        const std::size_t a = static_cast<std::size_t>(layout[i]);
        mean[i] = mean_[a];
        pc[i] = pc_[a];
        ps[i] = ps_[a];
        D[i] = D_[a];
        for (std::size_t j = 0; j < m; ++j) {
            if (layout[j] < 0) continue;
            const std::size_t b = static_cast<std::size_t>(layout[j]);
            C[i * m + j] = C_[a * n_ + b];
            // Column c of B is an eigenvector over the old values: row i of the old row a, in
            // the column that now stands where old eigenvector b stands.
            B[i * m + j] = B_[a * n_ + b];
        }
    }
    shape_ = std::move(grown);
    n_ = m;
    mean_ = std::move(mean);
    pc_ = std::move(pc);
    ps_ = std::move(ps);
    C_ = std::move(C);
    B_ = std::move(B);
    D_ = std::move(D);
    set_rates();
    best_seen_ = std::numeric_limits<double>::infinity();
    stalled_ = 0;
}

Population CmaSearch::ask(std::uint64_t run_seed, std::uint64_t generation, const ParallelFor& each) const {
    Population candidates(lambda_);
    each(lambda_, [&](std::size_t k) {
        Random random = stream(run_seed, stream_kind::search, generation, k);
        std::vector<double> z(n_), x(mean_);
        for (double& value : z) value = random.standard_normal();
        for (std::size_t j = 0; j < n_; ++j) z[j] *= D_[j];
        for (std::size_t i = 0; i < n_; ++i) {
            const double* row = &B_[i * n_];
            double y = 0.0;
            for (std::size_t j = 0; j < n_; ++j) y += row[j] * z[j];
            x[i] += sigma_ * y;
        }
        candidates[k] = shape_;
        set_network_parameters(candidates[k], x);
    });
    return candidates;
}

void CmaSearch::tell(const Population& candidates, const std::vector<LossList>& losses) {
    ++generations_;
    const std::size_t count = std::min(candidates.size(), losses.size());
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto loss = [&](std::size_t k) { return losses[k].empty() ? std::nan("") : losses[k].front(); };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return better_loss(loss(a), loss(b)); });
    const std::size_t mu = std::min(mu_, count);
    // Without a number among the best there is nothing to move toward.
    if (mu == 0 || n_ == 0 || loss(order[0]) != loss(order[0])) return;
    if (loss(order[0]) < best_seen_) {
        best_seen_ = loss(order[0]);
        stalled_ = 0;
    } else {
        ++stalled_;
    }

    // (x - mean) / sigma of every ranked candidate: the mu best move the mean, all of them the
    // covariance (the worse ones with negative weights).
    const std::size_t stepped = active_ > 0.0 ? count : mu;
    std::vector<std::vector<double>> steps(stepped);
    std::vector<double> step_mean(n_, 0.0);
    for (std::size_t r = 0; r < stepped; ++r) {
        steps[r] = network_parameters(candidates[order[r]]);
        if (steps[r].size() != n_) throw precondition_error("tell needs candidates of the searched structure");
        for (std::size_t j = 0; j < n_; ++j) {
            steps[r][j] = (steps[r][j] - mean_[j]) / sigma_;
            if (r < mu) step_mean[j] += weights_[r] * steps[r][j];
        }
    }
    // A loss that ranks NaN last can still leave a non-finite value among the best when every
    // value drawn overflowed; such a generation teaches nothing.
    for (double value : step_mean)
        if (!std::isfinite(value)) return;
    for (std::size_t j = 0; j < n_; ++j) mean_[j] += sigma_ * step_mean[j];

    const std::vector<double> whitened = whiten(step_mean);
    const double ps_rate = std::sqrt(cs_ * (2.0 - cs_) * mueff_);
    double ps_norm = 0.0;
    for (std::size_t j = 0; j < n_; ++j) {
        ps_[j] = (1.0 - cs_) * ps_[j] + ps_rate * whitened[j];
        ps_norm += ps_[j] * ps_[j];
    }
    ps_norm = std::sqrt(ps_norm);
    const double n = static_cast<double>(n_);
    const double fade = std::sqrt(1.0 - std::pow(1.0 - cs_, 2.0 * static_cast<double>(generations_)));
    const bool hsig = ps_norm / fade / chi_n_ < 1.4 + 2.0 / (n + 1.0);
    const double pc_rate = hsig ? std::sqrt(cc_ * (2.0 - cc_) * mueff_) : 0.0;
    for (std::size_t j = 0; j < n_; ++j) pc_[j] = (1.0 - cc_) * pc_[j] + pc_rate * step_mean[j];

    // The weight of each ranked step in the rank-mu update; a negative one is divided by the
    // step's squared length in the metric of C (times n), so that no single long failed step
    // can shrink the covariance too far. The covariance decays by the sum of the weights used
    // (the positive ones sum to 1), so the negative ones slow its decay as much as they shrink it.
    std::vector<double> rank_weights;
    std::vector<const std::vector<double>*> ranked;
    double weight_sum = 1.0;
    for (std::size_t r = 0; r < stepped; ++r) {
        double w = r < mu ? weights_[r] : (r - mu < negative_.size() ? negative_[r - mu] : 0.0);
        if (w == 0.0) continue;
        if (w < 0.0) {
            double squared = 0.0;
            for (double v : whiten(steps[r])) squared += v * v;
            if (!(squared > 0.0) || !std::isfinite(squared)) continue;
            w *= n / squared;
        }
        bool finite = true;
        for (double v : steps[r]) finite = finite && std::isfinite(v);
        if (!finite) continue;
        rank_weights.push_back(w);
        ranked.push_back(&steps[r]);
        if (r >= mu) weight_sum += negative_[r - mu];
    }
    const double keep = 1.0 - c1_ - cmu_ * weight_sum + (hsig ? 0.0 : c1_ * cc_ * (2.0 - cc_));
    for (std::size_t i = 0; i < n_; ++i) {
        for (std::size_t j = i; j < n_; ++j) {
            double rank_mu = 0.0;
            for (std::size_t r = 0; r < ranked.size(); ++r) rank_mu += rank_weights[r] * (*ranked[r])[i] * (*ranked[r])[j];
            const double value = keep * C_[i * n_ + j] + c1_ * pc_[i] * pc_[j] + cmu_ * rank_mu;
            C_[i * n_ + j] = C_[j * n_ + i] = value;
        }
    }
    const double change = (cs_ / damps_) * (ps_norm / chi_n_ - 1.0);
    sigma_ *= std::exp(std::min(change, 1.0));
    if (generations_ - decomposed_at_ >= decompose_every_) decompose();
    if (growth_ > 0 && stalled_ >= growth_) grow(activation::tanh);
}

std::vector<double> CmaSearch::whiten(const std::vector<double>& step) const {
    // C^(-1/2) step = B D^-1 B' step.
    std::vector<double> projected(n_, 0.0), whitened(n_, 0.0);
    for (std::size_t i = 0; i < n_; ++i) {
        const double* row = &B_[i * n_];
        for (std::size_t c = 0; c < n_; ++c) projected[c] += row[c] * step[i];
    }
    for (std::size_t c = 0; c < n_; ++c) projected[c] /= D_[c];
    for (std::size_t i = 0; i < n_; ++i) {
        const double* row = &B_[i * n_];
        double sum = 0.0;
        for (std::size_t c = 0; c < n_; ++c) sum += row[c] * projected[c];
        whitened[i] = sum;
    }
    return whitened;
}

void CmaSearch::decompose() {
    decomposed_at_ = generations_;
    std::vector<double> vectors = C_, values;
    if (!symmetric_eigen(vectors, values, n_)) return;  // keep the last good decomposition
    const double largest = values.empty() ? 1.0 : std::max(values.back(), 0.0);
    if (!(largest > 0.0) || !std::isfinite(largest)) return;
    // Eigenvalues below a tiny share of the largest are rounding: keep the matrix positive
    // definite (and its condition bounded) by raising them.
    const double floor = largest * 1e-14;
    for (std::size_t c = 0; c < n_; ++c) D_[c] = std::sqrt(std::max(values[c], floor));
    B_ = std::move(vectors);
}

}  // namespace corvane
