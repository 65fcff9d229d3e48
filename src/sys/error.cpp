#include "sys/error.hpp"
