#include "settings.h"

#include <elf.h>

#include "../src/size_text.h"

struct settings settings = {DEFAULT_SOCKET_PATH, DEFAULT_MIN_SIZE, DEFAULT_DEADLINE_MS, 0, 0, 1};

/* The value of name= in entry, or NULL. */
static const char* value_of(const char* entry, const char* name) {
  size_t length = strlen(name);
  if (memcmp(entry, name, length) != 0 || entry[length] != '=') return 0;
  return entry + length + 1;
}

/* The loader runs the constructors of an audit module with the program's
 * argc, argv and initial environment; the auxiliary vector follows the
 * environment's terminating NULL. Without them every variable is ignored,
 * as in a secure process. */
static void read_settings(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  if (!envp) return;
  char** end = envp;
  while (*end) ++end;
  int secure = 1;
  for (const Elf64_auxv_t* aux = (const Elf64_auxv_t*)(end + 1); aux->a_type != AT_NULL; ++aux)
    if (aux->a_type == AT_SECURE) secure = aux->a_un.a_val != 0;
  settings.secure = secure;
  if (secure) return;
  /* VELMORA_MIN_SIZE is velmora_dlopen's threshold too; the module's older
   * name holds only where it is not set (a value that is not a size leaves
   * the default). */
  const char* min_size = 0;
  const char* older_min_size = 0;
  for (char** entry = envp; *entry; ++entry) {
    const char* value;
    if ((value = value_of(*entry, "VELMORA_AUDIT"))) {
      settings.off = memcmp(value, "off", 4) == 0;
    } else if ((value = value_of(*entry, "VELMORA_AUDIT_DEBUG"))) {
      settings.verbose = value[0] != '\0' && memcmp(value, "0", 2) != 0;
    } else if ((value = value_of(*entry, "VELMORA_MIN_SIZE"))) {
      min_size = value;
    } else if ((value = value_of(*entry, "VELMORA_AUDIT_MIN_SIZE"))) {
      older_min_size = value;
    } else if ((value = value_of(*entry, "VELMORA_AUDIT_TIMEOUT_MS"))) {
      unsigned long long ms;
      if (parse_size(value, &ms) && ms <= 3600000) settings.deadline_ms = (int64_t)ms;
    } else if ((value = value_of(*entry, "VELMORA_AUDIT_SOCKET"))) {
      if (*value) settings.socket_path = value;
    }
  }
  if (!min_size) min_size = older_min_size;
  unsigned long long size;
  if (min_size && parse_size(min_size, &size)) settings.min_size = size;
}

__attribute__((used, section(".init_array"))) static void (*const read_settings_at_load)(int, char**, char**) =
    read_settings;
