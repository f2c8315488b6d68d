#include "preview/readerloader.h"
