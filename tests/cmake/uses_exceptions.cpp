// Must not compile as driver code: nothing unwinds in firmware.
int Check(int value) {
  try {
    return value;
  } catch (...) {
    return 0;
  }
}
