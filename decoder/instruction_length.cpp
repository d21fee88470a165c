#include "decoder/instruction_length.h"
