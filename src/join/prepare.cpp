#include "telvaro/telvaro.h"
