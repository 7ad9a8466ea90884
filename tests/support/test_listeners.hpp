// Listeners that every test program installs: checks that hold after each
// test across the whole suite.
#pragma once

namespace qor_test {
void install_listeners();
}
