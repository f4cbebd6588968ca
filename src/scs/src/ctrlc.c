/*
 * Implements signal handling (ctrl-c) for SCS.
 *
 * Under Windows, we use SetConsoleCtrlHandler.
 * Under Unix systems, we use sigaction.
 * For Mex files, we use utSetInterruptEnabled/utIsInterruptPending.
 *
 */

#include "ctrlc.h"

#if CTRLC > 0

#ifdef MATLAB_MEX_FILE
#include <stdbool.h>

extern bool utIsInterruptPending(void);
extern bool utSetInterruptEnabled(bool);

/* Holds what utSetInterruptEnabled returned at start so the end call can hand it back; start and
   end must therefore be paired, not nested. */
static int istate;
void scs_start_interrupt_listener(void) {
  istate = (int)utSetInterruptEnabled(true);
}

void scs_end_interrupt_listener(void) {
  utSetInterruptEnabled((bool)istate);
}

int scs_is_interrupted(void) {
  return (int)utIsInterruptPending();
}

#elif (defined _WIN32 || _WIN64 || defined _WINDLL)
#include <windows.h>

static int int_detected;
static BOOL WINAPI scs_handle_ctrlc(DWORD dwCtrlType) {
  /* Returning FALSE passes other console events, such as Ctrl-Break or window close, on to the
     next handler. */
  if (dwCtrlType != CTRL_C_EVENT) {
    return FALSE;
  }
  int_detected = 1;
  /* TRUE marks the event as handled, so the default handler does not terminate the process and the
     solver can poll the flag. */
  return TRUE;
}

void scs_start_interrupt_listener(void) {
  int_detected = 0;
  SetConsoleCtrlHandler(scs_handle_ctrlc, TRUE);
}

void scs_end_interrupt_listener(void) {
  SetConsoleCtrlHandler(scs_handle_ctrlc, FALSE);
}

int scs_is_interrupted(void) {
  return int_detected;
}

#else /* Unix */

#include <signal.h>
static int int_detected;
/* SIGINT disposition in force before start, put back by end; a second start before end would
   overwrite it with this listener's own handler. */
struct sigaction oact;
static void scs_handle_ctrlc(int dummy) {
  /* The argument is the signal number, so SIGINT stores 2; a zero would become -1, keeping the
     flag nonzero after any delivery. */
  int_detected = dummy ? dummy : -1;
}

void scs_start_interrupt_listener(void) {
  struct sigaction act;
  /* Cleared before the handler is installed, so an interrupt from an earlier solve is not reported
     again. */
  int_detected = 0;
  act.sa_flags = 0;
  sigemptyset(&act.sa_mask);
  act.sa_handler = scs_handle_ctrlc;
  sigaction(SIGINT, &act, &oact);
}

void scs_end_interrupt_listener(void) {
  struct sigaction act;
  sigaction(SIGINT, &oact, &act);
}

int scs_is_interrupted(void) {
  return int_detected;
}

#endif /* END IF MATLAB_MEX_FILE / WIN32 */

#endif /* END IF CTRLC > 0 */
