#pragma once

// The project's JSON module: an ordered value, a strict parser, compact and pretty writers, a
// streaming writer, and typed record reading with the reader family's error texts.

#include "core/json/error.hpp"
#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
