// Precompiled for the translation units that compile Beast.
#pragma once

#include "base/websocket_impl.h"
