var ZorVaneLang_en={};
