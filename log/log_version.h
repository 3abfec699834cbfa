#pragma once
// The version texts that the log banner shows after a roll-over: those of
// the build's version block.
#include "kvn_version.h"
