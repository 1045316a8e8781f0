// The run's signals, on POSIX systems, in signals-posix.cpp: what the run
// ignores, and the one handler of the signals that end it (SIGHUP,
// SIGINT, SIGQUIT, SIGTERM), which in this order removes the hidden new
// files of the unfinished batch, gives the terminal back if the pause
// holds it and ends the pause's line, writes the library's line where the
// library replaced its handler, names the files that the run leaves as
// they were, and ends the run by the signal, as it would have ended
// without the handler. A signal that the run was started to ignore stays
// ignored. Windows has none of these signals: there the calls that the
// shared code makes do nothing.
#ifndef TIDY_PATHS_SIGNALS_H_
#define TIDY_PATHS_SIGNALS_H_

#include <string>

#ifndef _WIN32
#include <termios.h>
#include <csignal>
#endif

#ifdef _WIN32
inline void start_run_signals() {}
inline void hold_ending_signals(bool) {}
inline void note_file_in_turn(const std::string&) {}
inline void forget_file_in_turn() {}
inline void note_file_in_batch(const std::string&) {}
inline void forget_batch_files() {}
#else
// Sets up the run's signals, once, at its start: SIGPIPE is ignored, so
// that a reader that goes away (head) fails a write, reported at the end,
// rather than ending the run halfway; SIGXFSZ too, so that a write past
// the file-size limit (ulimit -f) fails that file with EFBIG rather than
// ending the run between two files; and the ending signals get their
// handler.
void start_run_signals();

// While held, the ending signals wait, so that a batch being put in
// place, or the library's start-up, is never cut short.
void hold_ending_signals(bool hold);

// Holds the ending signals for as long as it lives.
class ending_signals_held {
 public:
  ending_signals_held();
  ~ending_signals_held();
  ending_signals_held(const ending_signals_held&) = delete;
  ending_signals_held& operator=(const ending_signals_held&) = delete;

 private:
  sigset_t before_;
};

// After the library's start-up (`library_started`) or its shutdown, with
// the ending signals held: each handler that it put in place of the run's
// is taken back, and the handler writes the library's line for those
// signals until the shutdown; the run's own is set again whole, with the
// signals that it holds. One that the run ignored is ignored again.
void take_back_ending_signals(bool library_started);

// Notes the hidden name of a new file, which the handler removes; returns
// where it is noted, or -1 where it cannot be, for the next run to find.
// The ending signals are to be held from the making of the file on.
int note_hidden_name(const std::string& name);

// Forgets a hidden name noted at `slot`, which becomes -1.
void forget_hidden_name(int& slot);

// The file whose turn it is, from its loading on, and the files of the
// unfinished batch: those that an ending signal leaves as they were.
// A file noted in the batch is no longer the one in turn.
void note_file_in_turn(const std::string& name);
void forget_file_in_turn();
void note_file_in_batch(const std::string& name);
// The batch is in place; called with the ending signals held.
void forget_batch_files();

// The pause's line, written to `out` and, where it is not -1, to `also`:
// from now on an ending signal ends it.
void note_open_line(int out, int also);

// Ends the pause's line, once, whatever comes meanwhile.
void end_open_line();

// The pause's terminal, standard input, which reads single keys without
// echo, `single_keys`, while the run waits in the foreground, and goes
// back to `before` on every way out: a key or the end of input
// (give_back_terminal), an ending signal, and a stop (Ctrl-Z), after
// which a continuation in the foreground switches back to single keys.
void hold_terminal(const struct termios& before,
                   const struct termios& single_keys);
void give_back_terminal();
#endif

#endif  // TIDY_PATHS_SIGNALS_H_
