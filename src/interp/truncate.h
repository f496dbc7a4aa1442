#pragma once
// The one conversion of doubles to integers lives with the platform helpers,
// below every folder that converts (platform/truncate.h).

#include "platform/truncate.h"
