#include "select/walker.h"
