#include "tolvane/stats.h"

void noisestats(StatsTally& t, int16_t selector, int16_t value, bool bitfixon) {
  (void)t; (void)selector; (void)value; (void)bitfixon;
}
