#include "zelbwallet/config/config.h"
