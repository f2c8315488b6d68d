#include "preview/textdecode.h"
