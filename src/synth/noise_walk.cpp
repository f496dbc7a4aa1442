#include "synth/noise_walk.h"

#include <cstring>

namespace {

void walkInOrder(const NoiseWalk& walk, double& value, Random& random, int count, double* values,
                 std::uint32_t* states) {
    for (int i = 0; i < count; ++i) {
        value = nextNoiseValue(walk, random, value);
        values[i] = value;
        states[i] = random.state;
    }
}

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

Random advanceRandom(Random random, std::uint64_t draws) {
    // The step x -> m x + c composed with itself by squaring.
    std::uint32_t multiplier = 1;
    std::uint32_t increment = 0;
    std::uint32_t stepMultiplier = kRandomMultiplier;
    std::uint32_t stepIncrement = kRandomIncrement;
    for (; draws > 0; draws >>= 1) {
        if ((draws & 1) != 0) {
            multiplier *= stepMultiplier;
            increment = increment * stepMultiplier + stepIncrement;
        }
        stepIncrement = stepIncrement * stepMultiplier + stepIncrement;
        stepMultiplier = stepMultiplier * stepMultiplier;
    }
    return Random{multiplier * random.state + increment};
}

void walkNoise(const NoiseWalk& walk, double& value, Random& random, int count, double* values,
               std::uint32_t* states, WalkScratch& scratch) {
#ifndef ZIMB_PLAIN_WALK
    constexpr bool kChains = true;
#else
    constexpr bool kChains = false;
#endif
    if (!kChains || count != kWalkFrames) return walkInOrder(walk, value, random, count, values, states);

    // Chain 0 walks frames [0, S) from the true state; chain k > 0 frames
    // [k L - W, k L - W + S), from 128.
    constexpr int kSteps = kWalkSpan + kWalkWarmUp;
    double chainValue[kWalkChains];
    Random chainRandom[kWalkChains];
    chainValue[0] = value;
    chainRandom[0] = random;
    for (int k = 1; k < kWalkChains; ++k) {
        chainValue[k] = 128.0;
        chainRandom[k] = advanceRandom(random, 2 * static_cast<std::uint64_t>(k * kWalkSpan - kWalkWarmUp));
    }
    for (int i = 0; i < kSteps; ++i) {
        for (int k = 0; k < kWalkChains; ++k) {
            chainValue[k] = nextNoiseValue(walk, chainRandom[k], chainValue[k]);
            scratch.value[k][i] = chainValue[k];
            scratch.state[k][i] = chainRandom[k].state;
        }
    }

    // Span 0 is the true walk's; then each span from where its walk meets
    // the true one, or walked again.
    std::memcpy(values, scratch.value[0], kWalkSpan * sizeof *values);
    std::memcpy(states, scratch.state[0], kWalkSpan * sizeof *states);
    for (int k = 1; k < kWalkChains; ++k) {
        const int first = k * kWalkSpan;  // the span's first frame
        // The frames both walks hold: from the warm-up's start, up to the
        // span's start (for chain 0, up to the end of its own walk).
        const int sharedEnd = k == 1 ? kSteps : first;
        int met = -1;
        for (int frame = first - kWalkWarmUp; frame < sharedEnd && frame < first + kWalkSpan; ++frame) {
            const int j = frame - (first - kWalkWarmUp);
            // The true walk at `frame`: span k - 1's, or chain 0's own beyond
            // its span.
            const double trueValue = frame < first ? values[frame] : scratch.value[0][frame];
            const std::uint32_t trueState = frame < first ? states[frame] : scratch.state[0][frame];
            if (sameDouble(trueValue, scratch.value[k][j]) && trueState == scratch.state[k][j]) {
                met = frame;
                break;
            }
        }
        if (met < 0) {
            double v = values[first - 1];
            Random r{states[first - 1]};
            walkInOrder(walk, v, r, kWalkSpan, values + first, states + first);
            continue;
        }
        // Up to the meeting the true walk stands (already in place before
        // the span), from it on chain k's.
        for (int frame = first; frame <= met; ++frame) {
            values[frame] = scratch.value[0][frame];
            states[frame] = scratch.state[0][frame];
        }
        const int from = met < first ? first : met + 1;
        const int j = from - (first - kWalkWarmUp);
        std::memcpy(values + from, scratch.value[k] + j, static_cast<std::size_t>(first + kWalkSpan - from) * sizeof *values);
        std::memcpy(states + from, scratch.state[k] + j, static_cast<std::size_t>(first + kWalkSpan - from) * sizeof *states);
    }
    value = values[count - 1];
    random.state = states[count - 1];
}
