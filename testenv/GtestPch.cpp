// Holds the test programs' precompiled gtest and gmock header.
int main() { return 0; }
