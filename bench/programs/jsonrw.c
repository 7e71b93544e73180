// cflags: -lcjson
// Parsing a 20 MB JSON document (one line on standard input) and writing it back compactly.
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    size_t cap = 1 << 20, n = 0, got;
    char* text = malloc(cap);
    while ((got = fread(text + n, 1, cap - n - 1, stdin)) > 0) {
        n += got;
        if (cap - n < 2) text = realloc(text, cap *= 2);
    }
    while (n > 0 && text[n - 1] == '\n') n--;
    text[n] = 0;
    cJSON* doc = cJSON_ParseWithLength(text, n);
    if (!doc) return 1;
    char* back = cJSON_PrintUnformatted(doc);
    printf("%zu\n%zu\n%d\n", n, strlen(back), cJSON_GetArraySize(cJSON_GetObjectItem(doc, "records")));
    free(back);
    cJSON_Delete(doc);
    free(text);
    return 0;
}
