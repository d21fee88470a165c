#include "analysis/file_check.h"
