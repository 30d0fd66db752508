#include "project/archive.h"
