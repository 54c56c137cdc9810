#pragma once

// Poseidon2 over Goldilocks, width 12 (rate 8, capacity 4, x^7, 4 + 22 + 4 rounds), and the
// overwrite sponge without padding that both the transaction hash and the auth-token hash use.

#include <array>
#include <span>

#include "signing/fp5.h"
#include "signing/goldilocks.h"

namespace signing::poseidon2 {

inline constexpr int kWidth = 12;
inline constexpr int kRate = 8;

using State = std::array<Fp, kWidth>;

void permute(State& state);

// Absorbs the inputs in blocks of 8 that overwrite the first lanes of the state (lanes a short
// last block does not reach keep their values), then squeezes out.size() elements, 8 per
// permutation. No padding and no length encoding; an empty input leaves the state zero.
void hash(std::span<const Fp> in, std::span<Fp> out);

// The sponge with five outputs, read as one GF(p^5) element.
Fp5 hashToQuintic(std::span<const Fp> in);

namespace detail {
// permute on 64-bit words even where permute itself takes 256-bit vectors for the full rounds,
// so that tests cover both forms on one machine.
void permuteNarrow(State& state);
// Whether permute uses 256-bit vectors on this machine.
bool wideRounds();
}  // namespace detail

}  // namespace signing::poseidon2
