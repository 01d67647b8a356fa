def f(x):
    g = lambda y: x + y
    return g(1)


def main():
    total = 0
    i = 0
    while i < 3000000:
        total = total + f(i)
        i = i + 1
    print(total)


main()
