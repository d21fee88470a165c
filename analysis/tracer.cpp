#include "analysis/tracer.h"
