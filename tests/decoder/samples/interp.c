/* Sample code for the decoder's cross-check: a switch-heavy byte-code interpreter, structs
   and lists, floating point. */
struct node {
    struct node* next;
    int key;
    double weight;
    unsigned char tag;
    short small;
};

/* A one-accumulator machine: operands follow their opcode in code, and stack must have room for
   the program's pushes. An unknown opcode returns -1, which a program can also produce as its
   result. */
int run(const unsigned char* code, int* stack, int n) {
    int sp = 0, pc = 0, acc = 0;
    while (pc < n) {
        switch (code[pc++]) {
            case 0: acc = 0; break;
            case 1: acc += code[pc++]; break;
            case 2: acc -= code[pc++]; break;
            case 3: stack[sp++] = acc; break;
            case 4: acc = stack[--sp]; break;
            /* Reads the top without popping it, as the division below does; a zero divisor there
               leaves acc unchanged. */
            case 5: acc *= stack[sp - 1]; break;
            case 6: if (stack[sp - 1]) acc /= stack[sp - 1]; break;
            case 7: pc = code[pc]; break;
            /* Jump targets are absolute indexes into code; when not taken, the operand must still
               be skipped. */
            case 8: if (acc) pc = code[pc]; else ++pc; break;
            case 9: acc <<= code[pc++] & 31; break;
            case 10: acc = (int)((unsigned)acc >> (code[pc++] & 31)); break;
            case 11: acc ^= 0x5A5A; break;
            default: return -1;
        }
    }
    return acc;
}

struct node* insert_sorted(struct node* head, struct node* n) {
    /* p addresses the link to rewrite, so inserting at the head needs no special case. The strict
       comparison puts n before nodes of equal key. */
    struct node** p = &head;
    while (*p && (*p)->key < n->key) p = &(*p)->next;
    n->next = *p;
    *p = n;
    return head;
}

double total_weight(const struct node* n) {
    double s = 0;
    for (; n; n = n->next) s += n->weight * (n->tag ? 1.5 : 0.25) + n->small;
    return s;
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

double poly(double x) { return ((3.0 * x - 2.0) * x + 7.25) * x - 1.0 / (x * x + 1.0); }

/* Scales by 2^16 and truncates toward zero: 1.5 gives 98304. */
int to_fixed(double v) { return (int)(v * 65536.0); }

long long to_ll(double v) { return (long long)v; }

int count_tags(const struct node* n, unsigned char tag) {
    int c = 0;
    while (n) {
        c += n->tag == tag;
        n = n->next;
    }
    return c;
}

void fill(struct node* a, int n) {
    for (int i = 0; i < n; ++i) {
        a[i].key = (i * 7919) % 1009;
        a[i].weight = i / 3.0;
        a[i].tag = (unsigned char)(i & 3);
        a[i].small = (short)-i;
        /* Links the array in index order and ends the list at the last element. */
        a[i].next = i + 1 < n ? &a[i + 1] : 0;
    }
}
