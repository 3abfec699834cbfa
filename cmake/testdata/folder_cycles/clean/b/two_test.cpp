// A test may include what stands above it.
#include "a/one.h"
