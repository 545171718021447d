/* A sample experiment program: reads the configuration file it is given
 * (config_experimentation.txt, one line per setting) and prints, every
 * second, its node's lines and a counter, until it is stopped. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t stopped;

static void stop(int signal_number) {
  (void)signal_number;
  stopped = 1;
}

int main(int argc, char **argv) {
  char lines[4096] = "";
  FILE *config = fopen(argc > 1 ? argv[1] : "config_experimentation.txt", "r");
  if (config == NULL) {
    perror("config_experimentation.txt");
    return 1;
  }
  size_t used = fread(lines, 1, sizeof lines - 1, config);
  fclose(config);
  lines[used] = '\0';
  for (char *end = lines + strlen(lines); end > lines && end[-1] == '\n'; --end) end[-1] = '\0';
  for (char *c = lines; *c != '\0'; ++c) {
    if (*c == '\n') *c = ' ';
  }
  signal(SIGTERM, stop);
  for (unsigned count = 1; !stopped; ++count) {
    printf("%s %u\n", lines, count);
    fflush(stdout);
    sleep(1);
  }
  return 0;
}
