// The window stands above the console, the console above the core.
#include "client/ui/window.h"

#include "client/core.h"
#include "consol/view.h"
