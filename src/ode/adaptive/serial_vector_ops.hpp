#pragma once
// Element-wise operations of a serial SUNDIALS vector in vector lanes.

#include <nvector/nvector_serial.h>

namespace kr::ode::adaptive {

// Replaces the linear sums, scalings and fused sums of `v` (and of every vector cloned from it
// afterwards) by loops built for the vector unit: each entry gets the same operations in the
// same order as in SUNDIALS' serial vector, so the same bits; the distributed library runs
// them one entry at a time, a fifth of a dense stiff solve of 300 states.
void use_vector_lanes(N_Vector v);

}  // namespace kr::ode::adaptive
