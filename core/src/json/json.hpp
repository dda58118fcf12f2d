#pragma once

// The project's JSON module: an ordered value, a strict parser, compact and pretty writers, a
// streaming writer, and typed record reading with the reader family's error texts.

#include "vurn_core/json/error.hpp"
#include "vurn_core/json/parse.hpp"
#include "vurn_core/json/record.hpp"
#include "vurn_core/json/value.hpp"
#include "vurn_core/json/write.hpp"
