#include "analysis/image_file.h"
