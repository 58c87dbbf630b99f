#include "app.h"

int main(int argc, char** argv) { return pelk::cli::run(argc, argv); }
