#include "server/launcher_server.h"

#include <gtest/gtest.h>
