#pragma once
// Least-squares fits shared by the line finder and the wavelength solutions (Eigen). Residuals
// arrive already divided by their standard deviations, so both solvers minimise the plain sum
// of squares and return the inverse of the curvature matrix: the covariance of the parameters
// when the standard deviations are right, to be scaled by chi^2 / (n - m) when they are known
// only up to a common factor.
#include <Eigen/Dense>
#include <functional>

namespace densoscan {

struct LeastSquaresResult {
    Eigen::VectorXd parameters;
    Eigen::MatrixXd unscaled_covariance;  // (J^T J)^-1
    double chi_square = 0.0;              // sum of squared weighted residuals
    bool converged = true;
};

// Minimises |design * p - values|^2 by column-pivoting Householder QR, which stays accurate where
// the normal equations would square the condition number. The rows must already carry their
// weights. Throws ComputationError when the columns are linearly dependent.
LeastSquaresResult LinearLeastSquares(const Eigen::MatrixXd& design, const Eigen::VectorXd& values);

// Evaluates the weighted residuals and their Jacobian at p; returns false for a p outside the
// model's domain (the step is then refused and the damping raised).
using ResidualFunction = std::function<bool(const Eigen::VectorXd& p, Eigen::VectorXd& residuals,
                                            Eigen::MatrixXd& jacobian)>;

// Levenberg-Marquardt with Marquardt's scaling by the diagonal of J^T J, so parameters of very
// different size (a wavelength in Å and an exponent near 1) take steps of their own size.
// Stops when two steps in a row change chi^2 by less than 1e-12 of itself, when no step lowers
// it any more, or after max_iterations (converged = false). Throws ComputationError
// when the start lies outside the model's domain.
LeastSquaresResult LevenbergMarquardt(const ResidualFunction& function, Eigen::VectorXd start,
                                      int max_iterations = 200);

}  // namespace densoscan
