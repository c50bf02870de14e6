#include "core/calibration/least_squares.h"

#include <cmath>

#include "core/platform/errors.h"

namespace densoscan {
namespace {

// (J^T J)^-1 from the QR decomposition of J: R^-1 R^-T, permuted back.
Eigen::MatrixXd InverseCurvature(const Eigen::MatrixXd& jacobian) {
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(jacobian);
    const Eigen::Index m = jacobian.cols();
    if (qr.rank() < m)
        throw ComputationError(
            "The fit cannot be made: its parameters are not all determined by the data "
            "(the lines do not constrain every coefficient)");
    const Eigen::MatrixXd r = qr.matrixR().topLeftCorner(m, m).triangularView<Eigen::Upper>();
    const Eigen::MatrixXd r_inverse =
        r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(m, m));
    const Eigen::MatrixXd unpermuted = r_inverse * r_inverse.transpose();
    const auto& p = qr.colsPermutation();
    return p * unpermuted * p.transpose();
}

}  // namespace

LeastSquaresResult LinearLeastSquares(const Eigen::MatrixXd& design,
                                      const Eigen::VectorXd& values) {
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(design);
    if (qr.rank() < design.cols())
        throw ComputationError(
            "The fit cannot be made: its coefficients are not all determined by the data "
            "(too few distinct line positions)");
    LeastSquaresResult result;
    result.parameters = qr.solve(values);
    result.chi_square = (design * result.parameters - values).squaredNorm();
    result.unscaled_covariance = InverseCurvature(design);
    return result;
}

LeastSquaresResult LevenbergMarquardt(const ResidualFunction& function, Eigen::VectorXd start,
                                      int max_iterations) {
    Eigen::VectorXd p = std::move(start);
    Eigen::VectorXd r;
    Eigen::MatrixXd j;
    if (!function(p, r, j))
        throw ComputationError("The fit cannot start: its first guess lies outside the model");
    double chi = r.squaredNorm();
    double damping = 1e-3;
    bool previous_small = false;
    LeastSquaresResult result;
    result.converged = false;
    for (int iteration = 0; iteration < max_iterations && !result.converged; ++iteration) {
        // Marquardt's scaling, done on the columns of J: in the scaled parameters the damping
        // acts alike on all of them. The damped step solves the stacked system
        // [J D; sqrt(damping) I] d = [-r; 0] by QR, which keeps the accuracy that forming J^T J
        // would lose when parameters are strongly correlated (as the Hartmann formula's are).
        const Eigen::Index m = j.cols();
        Eigen::VectorXd norms = j.colwise().norm().transpose();
        for (Eigen::Index k = 0; k < m; ++k)
            if (!(norms[k] > 0.0)) norms[k] = 1.0;
        const Eigen::MatrixXd scaled = j * norms.cwiseInverse().asDiagonal();
        bool stepped = false;
        while (!stepped && damping < 1e16) {
            Eigen::MatrixXd stacked(j.rows() + m, m);
            stacked << scaled, std::sqrt(damping) * Eigen::MatrixXd::Identity(m, m);
            Eigen::VectorXd rhs(j.rows() + m);
            rhs << -r, Eigen::VectorXd::Zero(m);
            const Eigen::VectorXd step =
                stacked.colPivHouseholderQr().solve(rhs).cwiseQuotient(norms);
            const Eigen::VectorXd trial = p + step;
            Eigen::VectorXd trial_r;
            Eigen::MatrixXd trial_j;
            if (step.allFinite() && function(trial, trial_r, trial_j) && trial_r.allFinite() &&
                trial_r.squaredNorm() <= chi) {
                const double trial_chi = trial_r.squaredNorm();
                const bool small_change = chi - trial_chi <= 1e-12 * chi;
                p = trial;
                r = std::move(trial_r);
                j = std::move(trial_j);
                chi = trial_chi;
                damping = std::max(damping / 10.0, 1e-12);
                stepped = true;
                // Two small changes in a row: one alone may be a heavily damped step.
                result.converged = small_change && previous_small;
                previous_small = small_change;
            } else {
                damping *= 10.0;
            }
        }
        // No step lowers chi^2 any more: p is the minimum to the precision of the arithmetic.
        if (!stepped) result.converged = true;
    }
    result.parameters = p;
    result.chi_square = chi;
    result.unscaled_covariance = InverseCurvature(j);
    return result;
}

}  // namespace densoscan
