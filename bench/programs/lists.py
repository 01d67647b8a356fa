from functools import reduce


def build(n):
    acc = []
    i = 0
    while i < n:
        acc.append(i)
        i = i + 1
    return acc


def main():
    total = 0
    rounds = 0
    while rounds < 12:
        xs = build(200000)
        doubled = list(map(lambda x: x * 2, xs))
        kept = list(filter(lambda x: x % 3 == 0, doubled))
        total = total + reduce(lambda acc, x: acc + x, kept, 0)
        rounds = rounds + 1
    print(total)


main()
