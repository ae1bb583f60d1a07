// The program's arguments and its console, which differ from host to host.
// Each host family has one source that implements this, chosen by the
// build: host_posix.cpp (Linux, the BSDs, macOS, WebAssembly) and
// host_windows.cpp. The output file is the host's too, whole, behind
// output_file.h. No other file asks which host it is built for.
//
// Names are C strings: UTF-8 on Windows, the system's own bytes elsewhere.
#ifndef FACETOR_HOST_H
#define FACETOR_HOST_H


// ---- Arguments and console

// Takes the arguments in the form every name is handled in, and makes
// descriptors 0 to 2 safe to use: the output file can never become one of
// them, and a console whose reader has gone makes writes fail instead of
// killing the run.
void host_start(int &argc, char **&argv);
// One line of text (without its line end) to standard error, legibly on
// this host's terminal.
void host_error_line(const char *line);

#endif
