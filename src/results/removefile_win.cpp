#include "results/removefile.h"
