// Text helpers: subject-field limits, PEM body extraction, removal of one character.
#include "internal.h"
