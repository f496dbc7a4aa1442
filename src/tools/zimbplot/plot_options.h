#pragma once
// zimbplot's options: a table for the command-line reader that zimb uses
// too (driver/options.h), so that both take the same forms.

#include "driver/options.h"
#include "tools/zimbplot/plot.h"

// Every option, in the order the help lists them.
inline constexpr OptionEntry kPlotOptions[] = {
    {OptionId::FORMAT, 't', "format", "NAME", "zimb's file size in NAME: voc, wav, flac, ogg, opus, mp3"},
    {OptionId::WIDTH, 0, "width", "N", "the picture's width in pixels, 480 to 8192 (960)"},
    {OptionId::HEIGHT, 0, "height", "N", "its height in pixels, up to 8192 (as tall as it needs)"},
    {OptionId::SEED, 0, "seed", "N", "seed the noise of a page's sound with N, as zimb --seed"},
    {OptionId::HELP, 'h', "help", "", "print this help and exit"},
    {OptionId::VERSION, 0, "version", "", "print the version and the features of this build and exit"},
};
static_assert(kMinPictureWidth == 480 && kMaxPictureSide == 8192, "the help texts of --width and --height");
