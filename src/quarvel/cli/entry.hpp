#pragma once
namespace quarvel {
// Process entry: runs main() and maps every outcome to its exit status.
int _main(int argc, char** argv);
}
