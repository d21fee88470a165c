#include "select/pattern.h"
