#include "consol/view.h"

#include "client/core.h"
