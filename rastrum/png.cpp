#include "rastrum/rastrum.h"
