// The scene stage's benchmarks (see stage_bench.cpp).
#pragma once

void stage_bench(int& argc, char**& argv);
