#include "b/two.h"
#include "b/missing.h"
