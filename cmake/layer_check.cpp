// Links one layer whole (CMakeLists.txt): every call it makes must find a layer below.
int main() { return 0; }
