/*
 * Sets the fields back to the values their initialisers in the header give, so the two lists must
 * change together. segment.startHz, startSep and frameCount keep what they had.
 */
#include "interp/state.h"

void resetGeneratorState(GeneratorState& gen, SegmentSettings& segment) {
    gen.sourceKind = SourceKind::NOISE;
    gen.phasingMode = PhasingMode::INVERSE;
    gen.blockSize = 44100;
    gen.noiseLevel = 9.0;
    gen.noiseHalfLevel = 4.5;
    gen.noisePullDivisor = 4160.0;
    gen.noiseValue = 128.0;
    gen.shiftRate = 0.0;
    gen.shiftLow = 0.0;
    gen.shiftHigh = 0.0;
    gen.shiftMagnitude = 0.0;
    gen.shiftCentre = 0.0;
    gen.shiftPhase = 0.0;
    gen.beatPhase = 0.0;
    // Gives up only this share; a mixer still fading the file keeps its own.
    gen.background.reset();
    gen.backgroundShare = 0.0;
    segment.endHz = 10.0;
    segment.endSep = 0;
    segment.cycles = 0.0;
    segment.startVol = 100.0;
    segment.endVol = 100.0;
}
