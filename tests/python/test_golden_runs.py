"""Seeded runs stay the same bit for bit: the history (every float exactly), the saved .cv bytes, the
pickled bytes and the connection list of runs recorded before the network's storage changed.

Each case covers a different path through variation and evaluation: both optimizers (and the CMA-ES
weight search), both loops, feed-forward and recurrent networks, sizes from Model(2, 1) to
Model(30, 3) and Model(48, 2) with hidden nodes, one worker and two, plus gradient training."""
import hashlib
import json
import pickle

import numpy as np
import pytest

import corvane
from corvane.optimizers import Alpha, Genetic


def sha(data):
    return hashlib.sha256(data).hexdigest()


def data(inputs, outputs, samples, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (samples, inputs))
    w = rng.normal(size=(inputs, outputs))
    return x, np.tanh(x @ w) * 0.5 + 0.25


def sequences(inputs, outputs, series, steps, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (series, steps, inputs))
    return x, np.sin(np.cumsum(x[:, :, :outputs], axis=1))


def fingerprint(model, history, tmp_path):
    """Every exact number a run leaves behind, hashed: the history (floats as hex), the file, the pickle
    and the connection list with its weights."""
    path = tmp_path / "m.cv"
    model.save(str(path))
    exact = {key: [float(v).hex() for v in values] for key, values in history.items()}
    connections = [(s, t, float(d["weight"]).hex()) for s, t, d in model.get_connections()]
    return (
        sha(json.dumps(exact, sort_keys=True).encode()),
        sha(path.read_bytes()),
        sha(pickle.dumps(model, protocol=4)),
        sha(json.dumps(connections).encode()),
    )


def evolve(optimizer, inputs, outputs, size=-1, recurrent=False, workers=1, pop=12, epochs=10):
    def run():
        model = corvane.Model(inputs, outputs, size=size, recurrent=recurrent, seed=inputs * 7 + outputs)
        model.compile(optimizer=optimizer(), loss="mse", metrics=["mae"], monitors=["size"])
        if recurrent:
            x, y = sequences(inputs, outputs, 6, 5, inputs)
            return model, model.evolve(x, y, pop_size=pop, epochs=epochs, batch_size=3, verbose=0, seed=13,
                                       workers=workers)
        x, y = data(inputs, outputs, 24, inputs)
        return model, model.evolve(x, y, pop_size=pop, epochs=epochs, batch_size=8, verbose=0, seed=13,
                                   validation_data=(x[:6], y[:6]), workers=workers)
    return run


def func_evolve(optimizer, inputs, outputs, size=-1, recurrent=False, workers=1, pop=10, epochs=10):
    def run():
        model = corvane.Model(inputs, outputs, size=size, recurrent=recurrent, seed=inputs * 5 + outputs)
        model.compile(optimizer=optimizer())
        x, y = data(inputs, outputs, 16, inputs + 1)

        def fitness(genomes):
            return np.array([float(np.mean((g.predict(x) - y) ** 2)) for g in genomes])

        return model, model.func_evolve(fitness, pop_size=pop, epochs=epochs, verbose=0, seed=29, workers=workers)
    return run


def evolve_then_fit(inputs, outputs, size, recurrent=False):
    def run():
        model, _ = evolve(Alpha, inputs, outputs, size=size, recurrent=recurrent, epochs=4)()
        if recurrent:
            x, y = sequences(inputs, outputs, 6, 5, inputs)
            return model, model.fit(x, y, epochs=5, batch_size=2, verbose=0, seed=3)
        x, y = data(inputs, outputs, 24, inputs)
        return model, model.fit(x, y, epochs=5, batch_size=8, verbose=0, seed=3, l2=0.01)
    return run


def learning():
    return Genetic(learn_steps=2, learn_rate=0.05, learn_share=0.5)


def structural():
    # Every structural branch often, so node insertion and removal and connection choice all run.
    return Genetic(perturb_probability=0.3, add_node_probability=0.4, remove_node_probability=0.3,
                   remove_connection_probability=0.4, add_connection_probability=0.6, mutations=3)


RUNS = {
    "alpha-evolve-2x1": evolve(Alpha, 2, 1),
    "alpha-evolve-2x1-w2": evolve(Alpha, 2, 1, workers=2),
    "alpha-evolve-8x4-hidden": evolve(Alpha, 8, 4, size=16),
    "alpha-evolve-30x3": evolve(Alpha, 30, 3),
    "alpha-evolve-30x3-w2": evolve(Alpha, 30, 3, workers=2),
    "alpha-evolve-48x2-hidden": evolve(Alpha, 48, 2, size=60, pop=8, epochs=6),
    "alpha-evolve-2x1-recurrent": evolve(Alpha, 2, 1, size=4, recurrent=True),
    "alpha-evolve-8x4-recurrent-w2": evolve(Alpha, 8, 4, size=16, recurrent=True, workers=2),
    "alpha-func-2x1": func_evolve(Alpha, 2, 1),
    "alpha-func-8x4-hidden-w2": func_evolve(Alpha, 8, 4, size=16, workers=2),
    "alpha-func-30x3-recurrent": func_evolve(Alpha, 30, 3, recurrent=True),
    "genetic-evolve-2x1": evolve(Genetic, 2, 1),
    "genetic-evolve-8x4-hidden-w2": evolve(Genetic, 8, 4, size=16, workers=2),
    "genetic-evolve-30x3": evolve(Genetic, 30, 3),
    "genetic-evolve-8x4-recurrent": evolve(Genetic, 8, 4, size=14, recurrent=True),
    "genetic-func-2x1-w2": func_evolve(Genetic, 2, 1, workers=2),
    "genetic-func-30x3-hidden": func_evolve(Genetic, 30, 3, size=40),
    "genetic-func-8x4-recurrent": func_evolve(Genetic, 8, 4, size=16, recurrent=True),
    "genetic-structural-8x4-hidden": evolve(structural, 8, 4, size=16, epochs=15),
    "genetic-structural-8x4-recurrent-w2": evolve(structural, 8, 4, size=16, recurrent=True, workers=2, epochs=15),
    "genetic-structural-func-30x3": func_evolve(structural, 30, 3, size=36, epochs=15),
    "genetic-learning-8x4-hidden": evolve(learning, 8, 4, size=16),
    "genetic-learning-2x1-recurrent": evolve(learning, 2, 1, size=5, recurrent=True),
    "cma-evolve-2x1": evolve(lambda: Genetic(weight_search="cma"), 2, 1),
    "cma-evolve-8x4-hidden-w2": evolve(lambda: Genetic(weight_search="cma"), 8, 4, size=16, workers=2),
    "cma-evolve-8x4-recurrent": evolve(lambda: Genetic(weight_search="cma"), 8, 4, size=14, recurrent=True),
    "cma-func-30x3": func_evolve(lambda: Genetic(weight_search="cma"), 30, 3),
    "fit-8x4-hidden": evolve_then_fit(8, 4, 16),
    "fit-2x1-recurrent": evolve_then_fit(2, 1, 5, recurrent=True),
}

# Recorded with the build of 1e71cd8, the last one that stored connections in n x n tables. The
# pickle of a model compiled with Genetic carries the optimizer's settings, which then gained
# search_active: those pickle digests (the third of each genetic and cma run) were recorded again,
# with the history, the file and the connections unchanged.
GOLDEN = {
    'alpha-evolve-2x1': (
        '547c2671f7aa988b22f9e984fa33db928243a1d2dc26e8ae46afd33e039b1086',
        '9939a18c9d1728d6bb55cb961a0bb73bbae437fc5f58832c0eb7e50e7f3f3b52',
        '35f61936d14384cb615cca0aa14aa2838580aa06502e0274528e2d686d986bdd',
        '6f748a40e31a0d097d6435381e1af64c29dc66632a521233ce0504aa2daa59a2',
    ),
    'alpha-evolve-2x1-w2': (
        '547c2671f7aa988b22f9e984fa33db928243a1d2dc26e8ae46afd33e039b1086',
        '9939a18c9d1728d6bb55cb961a0bb73bbae437fc5f58832c0eb7e50e7f3f3b52',
        '35f61936d14384cb615cca0aa14aa2838580aa06502e0274528e2d686d986bdd',
        '6f748a40e31a0d097d6435381e1af64c29dc66632a521233ce0504aa2daa59a2',
    ),
    'alpha-evolve-8x4-hidden': (
        'd98d74bac2d19cb99f6cbd3dce74fefd052a4da152a31aad2e27a649c9b3461b',
        'dbde52eee697e2e0f77905f1bdde04894b194333c15361084b5fa457588223ce',
        'c4487e1950452b8a89d0d4c77362331d51c6fff03610770bd85ca11e5ba9c9c2',
        '764fdeed99bd3c74f3da6d9f1e19d1ba9a93561e93325555091d2e4e775d53af',
    ),
    'alpha-evolve-30x3': (
        'd4d414fcbdcf4cfc19548937ea9e8a38befacd6646619e777b30c91c5cbdde98',
        '3ab0737ead7ad7716b882ebc282d42d43a16a8fe4e22931761cf654c2513a25f',
        'e9a6e1561ba13c6878949ca568f42169b8410158c44a451e2578f1ff666cf33b',
        '3fc764a4e01b462dc2f11b2a0c03fc09195992f24c7f1f6dbc775921a6c79ddb',
    ),
    'alpha-evolve-30x3-w2': (
        'd4d414fcbdcf4cfc19548937ea9e8a38befacd6646619e777b30c91c5cbdde98',
        '3ab0737ead7ad7716b882ebc282d42d43a16a8fe4e22931761cf654c2513a25f',
        'e9a6e1561ba13c6878949ca568f42169b8410158c44a451e2578f1ff666cf33b',
        '3fc764a4e01b462dc2f11b2a0c03fc09195992f24c7f1f6dbc775921a6c79ddb',
    ),
    'alpha-evolve-48x2-hidden': (
        '9e16d6677a578bc1088a9adc510b6c31ae19f1eed29b01e3ebc16d3c415d784a',
        '61e4479c6ba88a5f07e9fdb342eed26a5590b276332fbbdd804096178bfdd683',
        'c4c5449c7f61b0f76c819bb027fddf628141a67b14f0815f5d13d1c01b488c05',
        '0a94fb1d53926454a59d506f888a2feb112e89a355c001a886f4e241e010c4fa',
    ),
    'alpha-evolve-2x1-recurrent': (
        'a3240cebfdd73dc2687e44e80a875d6afd5a31b15369ea27eea5e8f7f6f84ede',
        '911401631d1ab60d8c01a414d621fe841fb6f3e020526cfbecc2ad5f7ef27a7a',
        'b1f83fed3edef3a91d6f586608a78bae880e371226b6b0cdb8cb357bbb8168d8',
        'b9f6b2ccb731b4d7519244c4fcb0dc0fd93c391d9426852aadf1e7ff09195d2e',
    ),
    'alpha-evolve-8x4-recurrent-w2': (
        'a480fa1e20e8e1d88219c7aeecb2f44b2bba92cf23892a7cd2bea3fd5e9b9f57',
        'c6c08361fc578ef9339c62e5633b58eaa87e42a0b09b174954e2d422dd98f3b0',
        '7f3ce63421d5e2720e153e6289b7ce7f7be7f93328c5b90deebd31f39e8f2bab',
        '7aee0d004513cfdafe4a2b9a358eac96e9dfda683832e9d8894bc93999959526',
    ),
    'alpha-func-2x1': (
        'cddbbfcf6e817f914bbeaad16d6f7cc9a701daa375d6c801578b689cde22e2cb',
        '57577b0d59a21c04f9a2a4502f505da175114b5c3bb6ed2a8c52c7ff9bab5b60',
        '3b108cbe81ab0c348d4b7ca7d906ef4c2651318fad876f7d7f144fbad3b6ac99',
        '8c74319d395b77c49e0eac21b23926f5600dd44c881550d854c664b8539dc274',
    ),
    'alpha-func-8x4-hidden-w2': (
        'e6edb91c976628ec0cbfe3176313d633ba6decf4e46c23f05ddca91e7bf2d190',
        'cb503577d4528837a5f49ab886750782c7364c810c3adab8e24d37afb4b31fd0',
        '41bad716e43406e5f86c8604739b4428cb76e8c9609fa5a1c313df1ddb24c777',
        '2f9ca49e20ba2a16b3e80c6d4eaaad8bc36a887b1fb73c66adbfa4f70b48dbbb',
    ),
    'alpha-func-30x3-recurrent': (
        '507d7bbc19b527c7b62eeda3c0c59b3fcdd40901650f63becdc7e20243a453b1',
        'e2e34f819520bc2d703f95313effb9a10602b1ec0f28e498fb43c87923073e6d',
        '3440c5cad8882955fe89dfcc6a490609d2c04b0244c8ff53ddeb98772d72a047',
        'a89f7374ddc1bb297f585a5a11fa00bee41e6749a2e27862bc243c063d9aee9e',
    ),
    'genetic-evolve-2x1': (
        'b3532f9dff15ebab521d2ced739f534c3aa247a34980e084f57623ae7815179e',
        '53efc6ee9f3d07b074c3adc86e703c38f61fab4002f68133193c901975ebd990',
        'f1559e6f3437cd17fc9f4fad5c32736920d31d117e24d7e8f4f74b4f22d22ad3',
        'f7b55dc99e09ddb36778f3b369cbb86ad54116f7d01b7598fc526dff8cfb9073',
    ),
    'genetic-evolve-8x4-hidden-w2': (
        '62e6fd6d0708a4e71f93d554441c2f433fe80b79a0fcea33990f2da5785074af',
        '8461f66429766be13316288b265641afc2e4931239d254994c38077d1dc8c917',
        'ef33efdffff17a42239fb1824b2c7c548a586be203be6096cafabc3b77706d83',
        'fce6e3b5bda905f88d16d98f873f3f0acc5809d8350866917ea1c62027990c94',
    ),
    'genetic-evolve-30x3': (
        'd15a48c64cfcffe6e76d834f37d3d6e47d178b619b73d6be616456924429420f',
        'a664d91da0e323d23b853b8e56f3b4de7be0b77dff3b37da548bd7593a697f1d',
        '398bfca84b15de3d1a61da0026730117c59273de6aa61546241d462cae769813',
        'c9c5a05ed5d033cc4faf1e80c6b36bb23062aab0345da85baee4a447016a4043',
    ),
    'genetic-evolve-8x4-recurrent': (
        'c37418abc40ba26fae5b1de386f3da2a1a9b910e080697a8ac933a08cdd98dc4',
        'b6eb1dee047d59a97564a23645341601cec42216dbf8522e454cecfc5b092bdc',
        '872abd48da0482e1cfc5a2b17ead6f45e9e30e6b29239d39dc4cddcdb2ecfc48',
        '00333f85a83d9670ce5a0a71bf7645f8610c70af47f01dd76219052ab5af7003',
    ),
    'genetic-func-2x1-w2': (
        'd6ee2a2f8611964e3a8dc71865e546c3d0d8268c1c82373a64078579eb393935',
        '3c3f2a2325998288a8cde1ca5610b33ce9d52e2a77447d4d8dd0e9daa0ce4512',
        '18e834ff0384ab3b5348db449acfeedf423a504f235260f45a70e453cb2a54a5',
        'd548b157e744ba858f92f899a502688c2a6e886b36e35ad51eb57432ad77d7ec',
    ),
    'genetic-func-30x3-hidden': (
        '185c7483288b274aa28a33f964af9703791115e9c23066195616826efdcd22ce',
        '6f26276264b3e9d7de0e70580ea8c742c3bed4795b5d3a02bf433e074346b687',
        '6f3c2232777bb923a5806db6aebf400139199d38bd5143c369148a3bfed7868c',
        'db4bb6931c4993e8eeb6b29233d329294f92814cdb15bd76b74e3abd57f38893',
    ),
    'genetic-func-8x4-recurrent': (
        '6c28ce0a3c80ae9797bae9ee1d1e83af21fcc4cbe8f6a322aa005699f320b88f',
        'fb487d4df5c77aa052aabef4861f39f7afcfb90277694d3dff591c13cda4f875',
        'f1552a6cc5391086ce1159344277ce833f5463606b9a262f8338ca2b73fb39e4',
        '0bd57af6965363858c8b954c858227dac0660d0d01ba2a813cd10cfdf6b4f43b',
    ),
    'genetic-structural-8x4-hidden': (
        '6fa90c8f13615f688303a94c48452ea4669706d99248e98ac861e4430d0eae76',
        '17835a9219eb8ef7ec5367ebe8d2e71519eb421e768186ae20e3333026a76563',
        'ff83dd97293cbfa88f0ea0f3258dd5062074701f2c2c61ba9eced3030fcea807',
        'ad48ea1acec7e960f4093c31bb906e98c5221488083e64216f14e3b9c9998a03',
    ),
    'genetic-structural-8x4-recurrent-w2': (
        '7c47a5495d43d8ae8280f59b6ee2c4183b6c481f039e839a17710b1738109c5d',
        '9c26e07f57435f79eaadcfaeba741d34ddf35e2e993e8f73164bf8e46e2e9e05',
        '2a4aa8f1ea60f217141ef78bdf95c2803afaf7851801c974dbb9029b0edfc9b2',
        '9b328cca406878be80a1cc365209f795467f77347deef2d99dbe64d52c9ce0b7',
    ),
    'genetic-structural-func-30x3': (
        'ad66aae1be403cf2c5e2d18d4f8b2a39ec06e75542d6ede93aae7b2e7e334ed0',
        'e0624e2bb476c0a4f58281e26cb63c034e307b0607bbef4c727e291009d7e8ca',
        '5ecdf7c79287b4f49ee7e9d38122b1d1696753c6877490443bc3dcae0c1ab161',
        '3497a777d84335ae5c6cf20c16b105900d33c1ae57dee9af4bedf47b1114ed39',
    ),
    'genetic-learning-8x4-hidden': (
        'f2adc3b51d897101fb429ef2a9058ba1eb51a0482e08321fd9bee4d40b1511d4',
        '25d14b49497c50a4dbeda7cf57f917acac16384925ee5fcd13918704459a91eb',
        '3c6e43b8ffa1918259031fb39f0a7575a762a3bd58529b9f579108c51fea21f9',
        'ce8b72779869562acfa82784d0b2f32538383c86f455c62c44ea7d0dfdb5c347',
    ),
    'genetic-learning-2x1-recurrent': (
        'ab72f22bf204c5fac45ad1ff789d6962174d54f82d04258a7523d159022bc728',
        '48da8ae64737777edf99e02d4739e1367733a8f696104c762ee4c5a65ac2e3bd',
        'f21e0fcb62c1b8dd909c9fe191f57c61ede9a02fadbbc3c2a93c3d1923bd7f0d',
        'b8846c584a763582fba90995ae3f0b71729b8441fc2d64b27f5399068e5100e4',
    ),
    'cma-evolve-2x1': (
        'ec416df97bf7adc62226994076dc1c1e7a7eea713dfc09557f4d1a629d3e8943',
        '7ca89fa3ab73a15ab375dd525a62552d807d04c33e5463dcab3b949b24c36e0c',
        'fe61c0d0625d4e300e5adc505979a2aa60e7a5f393b81f97d40f573c40f421fa',
        '4cedbc58b5dffde9bcb0a24dfdbf14725755e58336dd87bb23f7e1c9dbbe232d',
    ),
    'cma-evolve-8x4-hidden-w2': (
        '1647bb91ca2b7869bc48fc2b9bb322abb94ca480a437361c9e8b0c04a0cb5dea',
        'e919d555e41ab13c74dfaaec76ee0215053c642b4c0768950395eddfec80295a',
        '83cb65ce98612870c3886ec33dd20c8d7d7be182a1baef29d3cd0875bba36f02',
        '79a6f990693233a15fe4768dc7a2c4f97368cdaebe41a85ae00750b0bcac24e1',
    ),
    'cma-evolve-8x4-recurrent': (
        'dd34c6be191148b3ea12ec30e96879b8ea92576e1d4f3d60d78117411853b04a',
        '08fc226ab3203deff4f859f1bbf5e65e28f279583f3aee1b04d8b81197ac5abc',
        'beaf9fdd91a9335179e1a7f763b6d43e0f3a9a7d385e8ce27f44e42f923f265b',
        '5fb059253aed568819e4b0ad5decde1da1d7a5885bc99906cf6488f8b943b759',
    ),
    'cma-func-30x3': (
        '2b45cd6ff0fbeda7da5c3260725bf7b663947d519b1c92bd1be5ca8cdada2e45',
        '11f3097afe90177da7d67054cf5c362977f62cc6570245011133dd6786fc2222',
        'c985dc5dbc04949ca16d17573dc753b19085e638839a2e5b6de474d9724d7929',
        '38eb1035abd1e3e7888ce8cfbb868e30e9467ebb40aca178f3c3b576b66c90e8',
    ),
    'fit-8x4-hidden': (
        'c78dea980bb417af51e3423643f53cf31caacfad835fc20c1c729a2f539b0491',
        '9616b3ac135058d233ffb204d729cea21720ad9e82dc25b378f0b4dc0034d17a',
        '800662c3923ff9c58772a42af8484c237fdfd66d216d911cd6245bf5fcae3679',
        'e82302764672a99d83b990577b80a34dbd16cefb9a4c1096a8ffc506c64f6677',
    ),
    'fit-2x1-recurrent': (
        '3518c69daa8b4cb2d10e7042372a8a218084ba926689dfe087293ff8be2e3561',
        '16bf187912bf16a6ce08896d6118883b3f9b9db43197bd8f110fa991a18fbff7',
        '599ce2fa389227d4863e65844d9fb8f022909be8751017b594ba263c842d14ea',
        'c3eab38b887ea66f8da1a3827a3d11f35aa89efff749fcd42d4e746a2f1bd786',
    ),
}


@pytest.mark.parametrize("name", list(RUNS), ids=list(RUNS))
def test_seeded_run_is_unchanged(tmp_path, name):
    model, history = RUNS[name]()
    assert fingerprint(model, history, tmp_path) == GOLDEN[name]


if __name__ == "__main__":
    # Prints the table above for the current build.
    import pathlib
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        for name, run in RUNS.items():
            print(f"    {name!r}: (")
            for part in fingerprint(*run(), pathlib.Path(folder)):
                print(f"        {part!r},")
            print("    ),")
