#pragma once
// The modes of kx-bench; each gets the whole command line and reads its arguments from argv[2] on.

namespace kx::bench {

int index_mode(int argc, char** argv);
int ocr_mode(int argc, char** argv);
int search_mode(int argc, char** argv);
int unchanged_files_mode(int argc, char** argv);
int joined_words_mode(int argc, char** argv);
int readers_mode(int argc, char** argv);
int limit_mode(int argc, char** argv);
int team_search_mode(int argc, char** argv);  // built where libpq is found

}  // namespace kx::bench
